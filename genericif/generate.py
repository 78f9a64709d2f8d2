"""Generic-wrapper back-end: the entity wrappers GenericIf_ and their adapters.

One header and one source per entity type, `src/GenericIf/<Type>.h|.cpp`, hold the
wrapper `Stage::<Type>::GenericIf_` and its reactor `GenericIf_::GenericIf_Adapter_`,
and `src/GenericIf/Descriptors.h` the descriptors of the model's enums. The behaviour of
each attribute kind lives in C++ (genericif/src/Schemes.h, EntityWrapper.h); this
back-end names the members and hands them to the scheme of their kind.
"""

from __future__ import annotations

from stagegen import emit, names
from stagegen.model import Attr, Model, Type

SOURCE = "model/*.toml"

ELEMENT_KINDS = {
    "valueCollection": "value",
    "ownedCollection": "owned",
    "refCollection": "reference",
}


def cpp(type_: str) -> str:
    return type_


def key_param(model: Model, key: str) -> str:
    if model.has_type(key) and model.type(key).kind == "value":
        return f"const {key}&"
    return key


def entity_types(model: Model) -> list[Type]:
    return [t for t in model.types if t.kind == "entity"]


def keyed(t: Type) -> list[Attr]:
    return [a for a in t.attrs if a.is_keyed]


def missing_index_text(a: Attr) -> str:
    if a.kind == "ownedCollection":
        return "name"
    if a.kind == "refCollection":
        return a.keyAttr
    return "vek_index"


def child_args(model: Model, a: Attr) -> list[tuple[str, str]]:
    """The constructor arguments of an owned collection's child: (name, C++ type)."""
    child = model.type(a.type)
    return [("name", "Vek::Name")] + [(c.name, c.type) for c in child.ctor_args]


def op_case(model: Model, t: Type, a: Attr) -> str | None:
    """The case of attributeOp that serves one attribute, or None when the base does."""
    e = "ent()"
    n = f'"{a.name}"'
    common = "op.opId, index, value, isConst(), " + n
    if a.kind in ("name", "ctorArg", "derived"):
        getter = "name()" if a.kind == "name" else f"{a.name}()"
        body = (f"return GenericIfRt::readOnly<{cpp(a.type)}>(op.opId, index, isConst(), {n},\n"
                f"    [&] {{ return {e}.{getter}; }});")
    elif a.kind == "scalar":
        body = (f"return GenericIfRt::scalar<{cpp(a.type)}>(\n"
                f"    {common}, [&] {{ return {e}.{a.name}(); }},\n"
                f"    [&](const {cpp(a.type)}& v) {{ {e}.{names.mutator(a.name)}(v); }});")
    elif a.kind == "entityRef":
        body = (f"return GenericIfRt::reference<{cpp(a.type)}>(\n"
                f"    {common}, [&] {{ return {e}.{a.name}(); }},\n"
                f"    [&](const Vek::Ptr<{cpp(a.type)}>& v) {{ {e}.{names.mutator(a.name)}(v); }});")
    elif a.kind == "valueCollection":
        kp = key_param(model, a.key)
        body = (f"return GenericIfRt::valueCollection(\n"
                f"    {common}, {e}.{a.name}(),\n"
                f"    [&]({kp} k, const {cpp(a.type)}& v) {{ {e}.{names.mutator(a.name)}(k, v); }},\n"
                f"    [&]({kp} k) {{ return {e}.{names.deleter(a.name)}(k); }});")
    elif a.kind == "ownedCollection":
        args = child_args(model, a)
        types = ", ".join(c for _, c in args)
        arg_names = ", ".join(f'"{nm}"' for nm, _ in args)
        params = ", ".join(f"const {c}& a{i}" for i, (_, c) in enumerate(args))
        call = ", ".join(f"a{i}" for i in range(len(args)))
        body = (f"static constexpr const char* argNames[] = {{{arg_names}}};\n"
                f"return GenericIfRt::ownedCollection<{cpp(a.type)}, {types}>(\n"
                f"    {common}, {e}.{a.name}(), argNames,\n"
                f"    [&]({params}) {{ return {e}.{names.mutator(a.name)}({call}); }},\n"
                f"    [&](const Vek::Name& k) {{ return {e}.{names.deleter(a.name)}(k); }});")
    elif a.kind == "refCollection":
        body = (f"return GenericIfRt::refCollection<{cpp(a.type)}>(\n"
                f"    {common}, \"{missing_index_text(a)}\", {e}.{a.name}(),\n"
                f"    [&](const {a.key}& k) {{ return {e}.{a.name}(k); }},\n"
                f"    [&](const Vek::Ptr<{cpp(a.type)}>& v) {{ {e}.{names.mutator(a.name)}(v); }},\n"
                f"    [&](const {a.key}& k) {{ return {e}.{names.deleter(a.name)}(k); }});")
    elif a.kind == "queue":
        body = (f"struct Ops {{\n"
                f"  {t.name}& e;\n"
                f"  void enq(const {cpp(a.type)}& v) {{ e.{names.enqueue(a.name)}(v); }}\n"
                f"  {cpp(a.type)} deq() {{ return e.{names.dequeue(a.name)}(); }}\n"
                f"  void set(unsigned int i, const {cpp(a.type)}& v) {{ e.{names.mutator(a.name)}(i, v); }}\n"
                f"  {cpp(a.type)} del(unsigned int i) {{ return e.{names.deleter(a.name)}(i); }}\n"
                f"}};\n"
                f"return GenericIfRt::queue(op.opId, index, value, isConst(), {n}, {e}.{a.name}(),\n"
                f"                          Ops{{{e}}});")
    else:
        return None
    return f"case {a.id}: {{  // {a.name}\n{emit.indent(body, 2)}\n}}"


def hooks_decl(model: Model, t: Type) -> list[str]:
    out = ["void onIsNondestructing();"]
    for a in t.attrs:
        if not a.has_hook:
            continue
        hook = names.hook(a.name)
        if a.is_keyed:
            out.append(f"void {hook}({key_param(model, a.key)} key);")
            out.append(f"void {hook}();")
        else:
            out.append(f"void {hook}();")
    return out


def header(model: Model, t: Type) -> str:
    has_iter = bool(keyed(t))
    iter_decl = ""
    if has_iter:
        iter_decl = emit.indent(
            "AttributeIteratorConst attributeIteratorConst(Vek::AttributeId id) const override;\n"
            "AttributeIteratorConst attributeIteratorKeyConst(\n"
            "    Vek::AttributeId id, const Vek::Ptr<const Vek::GenericIf>& key) const override;",
            2) + "\n"
    list_ctor = ""
    if t.factory:
        list_ctor = ("  // A new, unparented entity from a list holding its name.\n"
                     "  static Vek::Ptr<Vek::GenericIf> genericIfListConstructor(\n"
                     "      const Vek::Ptr<const Vek::GenericIf>& list);\n")
    adapter_hooks = [h.replace(";", " override;") for h in hooks_decl(model, t)[1:]]
    return emit.fill(
        """
        $banner$
        #pragma once

        #include <Stage/Stage.h>
        #include <Stage/FatalError.h>

        #include "EntityWrapper.h"
        #include "GenericIf/Descriptors.h"

        namespace Stage {

        // The generic wrapper of a $name$.
        class $name$::GenericIf_ final : public GenericIfRt::EntityWrapper<$name$, $name$::GenericIf_> {
         public:
          class GenericIf_Adapter_;
          using Adapter = GenericIf_Adapter_;
          static constexpr const char* shortName = "$name$";

          GenericIf_(const Vek::Ptr<$name$>& entity, bool isConst);
          ~GenericIf_() override;

          Vek::Ptr<Vek::GenericIf> attributeOp(const AttributeOp& op,
                                               const Vek::Ptr<const Vek::GenericIf>& index,
                                               const Vek::Ptr<Vek::GenericIf>& value) override;
        $iter$  void handleNotification(Vek::ActivityConfig* activity) override;
        $list_ctor$
          // Change hooks, called by the adapter.
        $hooks$
        };

        // The wrapper's reactor on the entity.
        class $name$::GenericIf_::GenericIf_Adapter_ final
            : public GenericIfRt::EntityAdapter<$name$, $name$::GenericIf_> {
         public:
          GenericIf_Adapter_(const Vek::Ptr<$name$>& entity, Vek::GenericIfEntity* wrapper)
              : GenericIfRt::EntityAdapter<$name$, GenericIf_>(entity, wrapper) {}
          static Vek::Ptr<GenericIf_Adapter_> GenericIf_Adapter_Is(const Vek::Ptr<$name$>& entity,
                                                                   const Vek::Ptr<GenericIf_>& wrapper);

          void onIsNondestructing() override;
        $adapter_hooks$
        };

        }  // namespace Stage
        """,
        banner=emit.banner(SOURCE),
        name=t.name,
        iter=iter_decl,
        list_ctor=list_ctor,
        hooks=emit.indent("\n".join(hooks_decl(model, t)), 2),
        adapter_hooks=emit.indent("\n".join(adapter_hooks), 2),
    )


def iterator_source(model: Model, t: Type) -> str:
    if not keyed(t):
        return ""
    first, by_key = [], []
    for a in keyed(t):
        if a.kind == "queue":
            first.append(f"case {a.id}:\n  return {{Vek::Ptr<const Vek::GenericIf>(this), id,\n"
                         f"          GenericIfRt::queueIteratorFirst(ent(), ent().{a.name}())}};")
            by_key.append(f"case {a.id}:\n  return {{Vek::Ptr<const Vek::GenericIf>(this), id,\n"
                          f"          GenericIfRt::queueIteratorKey(ent(), ent().{a.name}(), key)}};")
            continue
        kind = f"GenericIfRt::ElementKind::{ELEMENT_KINDS[a.kind]}"
        first.append(f"case {a.id}:\n  return {{Vek::Ptr<const Vek::GenericIf>(this), id,\n"
                     f"          GenericIfRt::mapIteratorFirst<{t.name}, {kind}>(ent(), ent().{a.name}())}};")
        by_key.append(f"case {a.id}:\n  return {{Vek::Ptr<const Vek::GenericIf>(this), id,\n"
                      f"          GenericIfRt::mapIteratorKey<{t.name}, {kind}>(\n"
                      f"              ent(), ent().{a.name}(), key, \"{missing_index_text(a)}\")}};")
    return emit.fill(
        """
        Vek::GenericIf::AttributeIteratorConst $name$::GenericIf_::attributeIteratorConst(
            Vek::AttributeId id) const {
          switch (id) {
        $first$
            default:
              return Vek::GenericIfEntity::attributeIteratorConst(id);
          }
        }

        Vek::GenericIf::AttributeIteratorConst $name$::GenericIf_::attributeIteratorKeyConst(
            Vek::AttributeId id, const Vek::Ptr<const Vek::GenericIf>& key) const {
          switch (id) {
        $by_key$
            default:
              return Vek::GenericIfEntity::attributeIteratorKeyConst(id, key);
          }
        }
        """,
        name=t.name,
        first=emit.indent("\n".join(first), 4),
        by_key=emit.indent("\n".join(by_key), 4),
    )


def hooks_source(model: Model, t: Type) -> str:
    out = []
    w = f"{t.name}::GenericIf_"
    ad = f"{w}::GenericIf_Adapter_"
    out.append(f"void {w}::onIsNondestructing() {{ reportNothing(6); }}")
    out.append(f"void {ad}::onIsNondestructing() {{\n  if (GenericIf_* w = wrapper()) w->onIsNondestructing();\n}}")
    for a in t.attrs:
        if not a.has_hook:
            continue
        hook = names.hook(a.name)
        if a.is_keyed:
            kp = key_param(model, a.key)
            out.append(f"void {w}::{hook}({kp} key) {{\n"
                       f"  reportEntry({a.id}, adapter()->{names.last_key(a.name)}, "
                       f"adapter()->{names.pending_count(a.name)}, key);\n}}")
            out.append(f"void {w}::{hook}() {{ onAttribute({a.id}); }}")
            out.append(f"void {ad}::{hook}({kp} key) {{\n  if (GenericIf_* w = wrapper()) w->{hook}(key);\n}}")
            out.append(f"void {ad}::{hook}() {{\n  if (GenericIf_* w = wrapper()) w->onAttribute({a.id});\n}}")
        else:
            report = "reportNothing" if a.kind == "queueMetadata" else "reportAttribute"
            out.append(f"void {w}::{hook}() {{ {report}({a.id}); }}")
            out.append(f"void {ad}::{hook}() {{\n  if (GenericIf_* w = wrapper()) w->{hook}();\n}}")
    return "\n\n".join(out)


def delivery_source(model: Model, t: Type) -> str:
    single, full = [], []
    for a in t.attrs:
        if not a.has_hook:
            continue
        hook = names.hook(a.name)
        if a.is_keyed:
            step = (f"deliverCollection({a.id}, adapter()->{names.last_key(a.name)}, "
                    f"adapter()->{names.pending_count(a.name)}, whole,\n"
                    f"                  [&](const auto& k) {{ {hook}(k); }});")
            single.append(f"case {a.id}: {{\n  const bool whole = false;\n  {step}\n  return;\n}}")
            full.append(f"redispatch(sm);\n{step}")
        else:
            single.append(f"case {a.id}:\n  {hook}();\n  return;")
            full.append(f"redispatch(sm);\n{hook}();")
    return emit.fill(
        """
        void $name$::GenericIf_::handleNotification(Vek::ActivityConfig* activity) {
          const Vek::AttributeId p = pendingAttributeIdTake();
          Vek::ActivitySm* sm = actsm();
          switch (p) {
            case 6:
              onIsNondestructing();
              return;
        $single$
            case -1:
            case -2:
              break;
            default:
              pendingAttributeIdIs(p);
              Vek::GenericIfEntity::handleNotification(activity);
              return;
          }
          $whole$pendingAttributeIdIs(p);
          Vek::GenericIfEntity::handleNotification(activity);
          redispatch(sm);
          onIsNondestructing();
        $full$
        }
        """,
        name=t.name,
        single=emit.indent("\n".join(single), 4),
        full=emit.indent("\n".join(full), 2),
        whole="const bool whole = p == -2;\n  " if keyed(t) else "",
    )


def source(model: Model, t: Type) -> str:
    cases = [c for c in (op_case(model, t, a) for a in t.attrs) if c]
    list_ctor = ""
    if t.factory:
        list_ctor = emit.fill(
            """
            Vek::Ptr<Vek::GenericIf> $name$::GenericIf_::genericIfListConstructor(
                const Vek::Ptr<const Vek::GenericIf>& list) {
              Vek::GenericIf::ListReader args(list);
              if (args.empty()) throwTypeException("name");
              const Vek::Name name = args.next<Vek::Name>("name");
              args.end("$name$");
              const Vek::Ptr<$name$> entity = $factory$(name);
              return Vek::VekType::genericIf(entity.ptr(), false);
            }
            """,
            name=t.name,
            factory=names.factory(t.name),
        )
    return emit.fill(
        """
        $banner$
        #include "GenericIf/$name$.h"

        namespace Stage {

        $name$::GenericIf_::GenericIf_(const Vek::Ptr<$name$>& entity, bool isConst)
            : EntityWrapper(entity, isConst) {}

        $name$::GenericIf_::~GenericIf_() = default;

        Vek::Ptr<Vek::GenericIf> $name$::GenericIf_::attributeOp(
            const AttributeOp& op, const Vek::Ptr<const Vek::GenericIf>& index,
            const Vek::Ptr<Vek::GenericIf>& value) {
          checkConst(op);
          switch (op.attrId) {
        $cases$
            default:
              return Vek::GenericIfEntity::attributeOp(op, index, value);
          }
        }

        $iterators$

        $delivery$

        $hooks$

        Vek::Ptr<$name$::GenericIf_::GenericIf_Adapter_>
        $name$::GenericIf_::GenericIf_Adapter_::GenericIf_Adapter_Is(
            const Vek::Ptr<$name$>& entity, const Vek::Ptr<GenericIf_>& wrapper) {
          Vek::Ptr<GenericIf_Adapter_> a = Vek::make<GenericIf_Adapter_>(entity, wrapper.ptr());
          a->hasNotificationActiveIs(true);
          return a;
        }

        $list_ctor$
        }  // namespace Stage
        """,
        banner=emit.banner(SOURCE),
        name=t.name,
        cases=emit.indent("\n".join(cases), 4),
        iterators=iterator_source(model, t),
        delivery=delivery_source(model, t),
        hooks=hooks_source(model, t),
        list_ctor=list_ctor,
    )


def descriptors(model: Model) -> str:
    specs = []
    for t in model.types:
        if t.kind != "enum":
            continue
        specs.append(emit.fill(
            """
            template <>
            struct Descriptor<$q$> {
              static const Vek::VekType* get() { return $scope$::_fwkType_$name$(); }
            };
            """, q=t.qualified, scope=t.scope, name=t.name))
    return emit.fill(
        """
        $banner$
        // The descriptors of the model's enums, for the schemes.
        #pragma once

        #include <Stage/Stage.h>
        #include <Stage/FatalError.h>

        #include "Schemes.h"

        namespace Stage::GenericIfRt {

        $specs$
        }  // namespace Stage::GenericIfRt
        """,
        banner=emit.banner(SOURCE),
        specs="\n".join(specs),
    )


def generate(model: Model, out: emit.Output) -> None:
    out.add("src/GenericIf/Descriptors.h", descriptors(model))
    for t in entity_types(model):
        out.add(f"src/GenericIf/{t.name}.h", header(model, t))
        out.add(f"src/GenericIf/{t.name}.cpp", source(model, t))
    generate_values(model, out)


# ---------------------------------------------------------------------------------------
# Value and enum wrappers: `src/GenericIf/ValueWrappers.h|.cpp` hold the wrappers
# `Stage::<Value>::GenericIf_` of the value types with a descriptor and
# `Stage::<Scope>::<Enum>_GenericIf_` of the enums, on genericif/src/ValueWrapper.h.


def value_types(model: Model) -> list[Type]:
    """The value types with a descriptor (nested value types have none)."""
    return [t for t in model.types if t.kind == "value" and not t.scope]


def enum_types(model: Model) -> list[Type]:
    return [t for t in model.types if t.kind == "enum"]


def value_fields(t: Type) -> list[Attr]:
    return [a for a in t.attrs if a.kind == "field"]


def is_ordered(t: Type) -> bool:
    """Value types with a computed attribute key collections and have an order."""
    return any(a.kind == "computed" for a in t.attrs)


def value_param(t: Type) -> str:
    return f"const {t.name}&" if value_fields(t) else t.name


def enum_wrapper(t: Type) -> str:
    return f"{t.name}_GenericIf_"


def value_wrapper_decl(t: Type) -> str:
    return emit.fill(
        """
        // The generic wrapper of a $name$: a copy of the value.
        class $name$::GenericIf_ final
            : public GenericIfRt::ValueWrapper<$name$, $name$::GenericIf_> {
         public:
          GenericIf_($param$ value, bool isConst);
          ~GenericIf_() override;
          // A new wrapper with notifications on.
          static Vek::Ptr<GenericIf_> GenericIf_Is($param$ value, bool isConst);
          // A new non-const wrapper of the value built from a list of its fields in
          // declaration order; the empty list builds the default value.
          static Vek::Ptr<Vek::GenericIf> genericIfListConstructor(
              const Vek::Ptr<const Vek::GenericIf>& list);

          Vek::Ptr<Vek::GenericIf> attributeOp(const AttributeOp& op,
                                               const Vek::Ptr<const Vek::GenericIf>& index,
                                               const Vek::Ptr<Vek::GenericIf>& arg) override;
        };
        """,
        name=t.name,
        param=value_param(t),
    )


def enum_wrapper_decl(t: Type) -> str:
    return emit.fill(
        """
        // The generic wrapper of a $scope$::$name$: the 32-bit value, as it stands.
        class $scope$::$cls$ final
            : public GenericIfRt::EnumWrapper<$scope$::$name$, $scope$::$cls$> {
         public:
          static const Vek::VekType* vekValueType() { return $scope$::_fwkType_$name$(); }

          $cls$($scope$::$name$ value, bool isConst);
          ~$cls$() override;
          // A new wrapper with notifications on.
          static Vek::Ptr<$cls$> $cls$Is($scope$::$name$ value, bool isConst);
        };
        """,
        scope=t.scope,
        name=t.name,
        cls=enum_wrapper(t),
    )


def value_op_case(t: Type, a: Attr) -> str:
    n = f'"{a.name}"'
    if a.kind == "field":
        get = f"value().{a.name}()"
    elif a.kind == "constant":
        get = f"{t.name}::{a.name}()"
    else:  # computed: called with an empty argument list
        return (f"case {a.id}:  // {a.name}\n"
                f"  return computed<{a.type}>(op.opId, index, {n}, [&] {{ return value().{a.name}(); }});")
    head = f"  return GenericIfRt::readOnly<{a.type}>("
    return (f"case {a.id}:  // {a.name}\n"
            f"{head}op.opId, index, isConst(), {n},\n"
            f"{' ' * len(head)}[&] {{ return {get}; }});")


def value_list_ctor(t: Type) -> str:
    fields = value_fields(t)
    if not fields:
        body = (f"const Vek::GenericIf::ListReader args(list);\n"
                f"args.end(\"{t.name}\");\n"
                f"return GenericIf_Is({t.name}(), false);")
    else:
        reads = "\n".join(
            f"const {a.type} {a.name} =\n"
            f"    args.next<{a.type}>(GenericIfRt::Descriptor<{a.type}>::get(), \"{a.name}\");"
            for a in fields)
        call = ", ".join(a.name for a in fields)
        body = (f"Vek::GenericIf::ListReader args(list);\n"
                f"if (args.empty()) return GenericIf_Is({t.name}(), false);\n"
                f"{reads}\n"
                f"args.end(\"{t.name}\");\n"
                f"return GenericIf_Is({t.name}({call}), false);")
    return emit.fill(
        """
        Vek::Ptr<Vek::GenericIf> $name$::GenericIf_::genericIfListConstructor(
            const Vek::Ptr<const Vek::GenericIf>& list) {
        $body$
        }
        """,
        name=t.name,
        body=emit.indent(body, 2),
    )


def value_wrapper_source(t: Type) -> str:
    cases = [f"case 0:\n"
             f"  if (Vek::Ptr<Vek::GenericIf> r = comparisons<{'true' if is_ordered(t) else 'false'}>"
             f"(op.opId, index)) return r;\n"
             f"  break;"]
    cases += [value_op_case(t, a) for a in t.attrs]
    return emit.fill(
        """
        $name$::GenericIf_::GenericIf_($param$ value, bool isConst)
            : ValueWrapper(value, isConst) {}

        $name$::GenericIf_::~GenericIf_() = default;

        Vek::Ptr<$name$::GenericIf_> $name$::GenericIf_::GenericIf_Is($param$ value, bool isConst) {
          return genericIfIs(value, isConst);
        }

        Vek::Ptr<Vek::GenericIf> $name$::GenericIf_::attributeOp(
            const AttributeOp& op, const Vek::Ptr<const Vek::GenericIf>& index,
            const Vek::Ptr<Vek::GenericIf>& arg) {
          checkConst(op);
          switch (op.attrId) {
        $cases$
            default:
              break;
          }
          return Vek::GenericIf::attributeOp(op, index, arg);
        }

        $list_ctor$""",
        name=t.name,
        param=value_param(t),
        cases=emit.indent("\n".join(cases), 4),
        list_ctor=value_list_ctor(t),
    )


def enum_wrapper_source(t: Type) -> str:
    return emit.fill(
        """
        $scope$::$cls$::$cls$($scope$::$name$ value, bool isConst)
            : EnumWrapper(value, isConst) {}

        $scope$::$cls$::~$cls$() = default;

        Vek::Ptr<$scope$::$cls$> $scope$::$cls$::$cls$Is($scope$::$name$ value, bool isConst) {
          return genericIfIs(value, isConst);
        }
        """,
        scope=t.scope,
        name=t.name,
        cls=enum_wrapper(t),
    )


def value_wrappers_header(model: Model) -> str:
    decls = [value_wrapper_decl(t) for t in value_types(model)]
    decls += [enum_wrapper_decl(t) for t in enum_types(model)]
    return emit.fill(
        """
        $banner$// The generic wrappers of the model's value types and enums.
        #pragma once

        #include <Stage/Stage.h>
        #include <Stage/FatalError.h>

        #include "GenericIf/Descriptors.h"
        #include "ValueWrapper.h"

        namespace Stage {

        $decls$
        }  // namespace Stage
        """,
        banner=emit.banner(SOURCE),
        decls=emit.join_blocks(decls),
    )


def value_wrappers_source(model: Model) -> str:
    blocks = [value_wrapper_source(t) for t in value_types(model)]
    blocks += [enum_wrapper_source(t) for t in enum_types(model)]
    return emit.fill(
        """
        $banner$#include "GenericIf/ValueWrappers.h"

        namespace Stage {

        $blocks$
        }  // namespace Stage
        """,
        banner=emit.banner(SOURCE),
        blocks=emit.join_blocks(blocks),
    )


def generate_values(model: Model, out: emit.Output) -> None:
    out.add("src/GenericIf/ValueWrappers.h", value_wrappers_header(model))
    out.add("src/GenericIf/ValueWrappers.cpp", value_wrappers_source(model))
