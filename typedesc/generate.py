"""Type-descriptor back-end: descriptors, registration and load-time initialisation.

One source `src/TypeDesc/<Unit>Unit.cpp` per unit holds, for every type of the unit, its
descriptor class `_Type` with the creation hooks, the descriptor cache and the static
accessor, the unit's registration `vekInit<Unit>` and its load-time initialiser. The
values declared for each kind of attribute and the steps of a declaration live in C++
(typedesc/src/Registration.h); this back-end names the types and attributes.
"""

from __future__ import annotations

from stagegen import emit, names
from stagegen.model import Attr, Model, Type

KIND_CONSTANTS = {
    "name": "nameKind",
    "ctorArg": "ctorArgKind",
    "derived": "derivedKind",
    "scalar": "scalarKind",
    "entityRef": "entityRefKind",
    "valueCollection": "valueCollectionKind",
    "queue": "queueKind",
    "ownedCollection": "ownedCollectionKind",
    "refCollection": "refCollectionKind",
    "field": "fieldKind",
    "computed": "computedKind",
    "constant": "constantKind",
}

BUILTIN_DESCRIPTORS = {
    "bool": "Vek::Builtin<bool>::_fwkType()",
    "double": "Vek::Builtin<double>::_fwkType()",
    "Vek::Seconds": "Vek::Builtin<double>::_fwkType()",
    "unsigned int": "Vek::Builtin<unsigned int>::_fwkType()",
    "Vek::String8": "Vek::Builtin<Vek::String8>::_fwkType()",
    "Vek::Name": "Vek::Name::_fwkType()",
    "Vek::Dir": "Vek::Dir::_fwkType()",
}

# The type names of constructor arguments, as the registry is told them.
ARG_TYPE_NAMES = {
    "Vek::Name": "Vek::Name",
    "Vek::String8": "Vek::String",
    "Vek::Seconds": "Vek::Seconds",
}


# The descriptors' generic-wrapper hooks (genericIf_, the list hook) and the wrapper
# includes. They need the framework's Vek/GenericIf.h and the genericif/ folder in the
# build; switched on together with add_subdirectory(genericif).
GENERIC_WRAPPERS = True


def local(t: Type) -> str:
    """The type's name inside namespace Stage ("Config", "FatalError::ResetMode")."""
    return t.qualified.split("::", 1)[1]


def accessor(t: Type) -> str:
    if t.kind == "enum":
        return f"{t.scope}::_fwkType_{t.name}()"
    return f"{local(t)}::_fwkType()"


def descriptor_class(t: Type) -> str:
    if t.kind == "enum":
        return f"{t.scope}_{t.name}__Type"
    return f"{local(t)}::_Type"


def cache_name(t: Type) -> str:
    return names.lower_first(local(t).replace("::", "")) + "Descriptor"


def descriptor_of(model: Model, type_: str) -> str:
    if type_ in BUILTIN_DESCRIPTORS:
        return BUILTIN_DESCRIPTORS[type_]
    return accessor(model.type(type_))


def registered_types(model: Model, unit: str) -> list[Type]:
    """The types with a descriptor: every type but the nested value types."""
    return [t for t in model.unit_types(unit) if not (t.scope and t.kind == "value")]


def ctor_args(model: Model, t: Type) -> list[tuple[str, str]]:
    if t.kind == "entity":
        return [("name", "Vek::Name")] + [(a.name, ARG_TYPE_NAMES[a.type]) for a in t.ctor_args]
    return [(a.name, ARG_TYPE_NAMES[a.type]) for a in t.attrs if a.kind == "field"]


def arg_list(args: list[tuple[str, str]]) -> str:
    return "{" + ", ".join(f'{{"{n}", "{ty}"}}' for n, ty in args) + "}"


def handle_attrs(t: Type) -> list[Attr]:
    """The attributes whose handles the initialiser caches: all the adapters send."""
    return [a for a in t.attrs if a.kind not in ("name", "ctorArg", "derived")]


# ---------------------------------------------------------------------------------------
# Descriptor classes


def descriptor_block(model: Model, t: Type) -> str:
    base = "Vek::Entity::_fwkType()" if t.kind == "entity" else "nullptr"
    hooks = []
    if t.kind == "entity":
        if t.created_by_name:
            hooks.append("Vek::Ptr<Vek::Entity> newEntity(const Vek::Name& name, Vek::Dir*) const override;")
        hooks.append(
            "Vek::Ptr<Vek::Entity> newEntity(const Vek::Ptr<Vek::NboAttrLog::In>& in,\n"
            "                                Vek::PtrInterface::NotifieeConst::Vek_BitSet, unsigned int,\n"
            "                                Vek::PtrInterface*) const override;"
        )
    if owned_collections(t):
        hooks.append(
            "void childAttrLogIs(const Vek::Ptr<const Vek::VekAttr>& attr, const Vek::Ptr<Vek::PtrInterface>& child,\n"
            "                    const Vek::Ptr<Vek::NboAttrLog::Out>& out) const override;"
        )
    if t.kind == "entity" and GENERIC_WRAPPERS:
        hooks.append("Vek::Ptr<Vek::GenericIf> genericIf_(Vek::PtrInterface* obj, bool isConst) const override;")
        if t.factory:
            hooks.append("Vek::Ptr<Vek::GenericIf> genericIf(const Vek::GenericIf* list, bool isConst) const override;")
    if GENERIC_WRAPPERS:
        hooks += wrapping_hooks_decl(t)
    hook_text = ("\n" + emit.indent("\n".join(hooks), 2)) if hooks else ""
    short = t.name
    return emit.fill(
        """
        // The descriptor of $qualified$.
        class $cls$ final : public Vek::VekType {
         public:
          $ctor$()
              : Vek::VekType(Vek::Name("$short$"), nullptr, $base$,
                             Vek::VekType::VekTypeFlags()) {}$hooks$
        };
        """,
        qualified=t.qualified,
        cls=descriptor_class(t),
        ctor=descriptor_class(t).rsplit("::", 1)[-1],
        short=short,
        base=base,
        hooks=hook_text,
    )


def owned_collections(t: Type) -> list[Attr]:
    return [a for a in t.attrs if a.kind == "ownedCollection"] if t.kind == "entity" else []


def child_attr_log_source(t: Type) -> str:
    """childAttrLogIs: the child adapter of an owned collection (attrlog/)."""
    cases = "".join(
        emit.fill(
            """
            if (attr && attr->name() == Vek::Name("$name$")) {
              Stage::AttrLog::descriptorChildAdapterIs<$type$, $child$>(
                  child, out, &$type$::VekNboAttrLogSa::$name$NboAttrLogAdapterIs);
              return;
            }
            """,
            name=a.name, type=t.name, child=a.type)
        for a in owned_collections(t))
    return emit.fill(
        """
        void $cls$::childAttrLogIs(const Vek::Ptr<const Vek::VekAttr>& attr,
                                   const Vek::Ptr<Vek::PtrInterface>& child,
                                   const Vek::Ptr<Vek::NboAttrLog::Out>& out) const {
        $cases$  Vek::VekType::childAttrLogIs(attr, child, out);
        }
        """, cls=descriptor_class(t), cases=emit.indent(cases, 2))


def hooks_source(model: Model, t: Type) -> str:
    if t.kind != "entity":
        return wrapping_hooks_source(t) if GENERIC_WRAPPERS else ""
    cls = descriptor_class(t)
    out = []
    if owned_collections(t):
        out.append(child_attr_log_source(t))
    if t.created_by_name:
        out.append(
            emit.fill(
                """
                Vek::Ptr<Vek::Entity> $cls$::newEntity(const Vek::Name& name, Vek::Dir*) const {
                  return Vek::make<$type$>(name);
                }
                """,
                cls=cls,
                type=t.name,
            )
        )
    reads = "".join(
        f"  Vek::String8 {a.name} = in->nextString();\n" for a in t.ctor_args
    )
    args = ", ".join(["name"] + [f"std::move({a.name})" for a in t.ctor_args])
    out.append(
        emit.fill(
            """
            Vek::Ptr<Vek::Entity> $cls$::newEntity(const Vek::Ptr<Vek::NboAttrLog::In>& in,
                                                  Vek::PtrInterface::NotifieeConst::Vek_BitSet,
                                                  unsigned int, Vek::PtrInterface*) const {
              // The constructor arguments in their registered order.
              const Vek::Name name(in->nextString());
            $reads$  return Vek::make<$type$>($args$);
            }
            """,
            cls=cls,
            reads=reads,
            type=t.name,
            args=args,
        )
    )
    if not GENERIC_WRAPPERS:
        return emit.join_blocks(out)
    # The generic wrappers (genericif/): of an object of the type, and from a list.
    out.append(
        emit.fill(
            """
            Vek::Ptr<Vek::GenericIf> $cls$::genericIf_(Vek::PtrInterface* obj, bool isConst) const {
              const Vek::Ptr<$type$> entity(dynamic_cast<$type$*>(obj));
              Vek::Ptr<Vek::GenericIf> w = Vek::make<$type$::GenericIf_>(entity, isConst);
              w->hasNotificationActiveIs(true);
              return w;
            }
            """,
            cls=cls,
            type=t.name,
        )
    )
    if t.factory:
        out.append(
            emit.fill(
                """
                Vek::Ptr<Vek::GenericIf> $cls$::genericIf(const Vek::GenericIf* list, bool) const {
                  const Vek::Ptr<const Vek::GenericIf> hold(list);
                  return $type$::GenericIf_::genericIfListConstructor(hold);
                }
                """,
                cls=cls,
                type=t.name,
            )
        )
    out.append(wrapping_hooks_source(t))
    return emit.join_blocks(out)


# ---------------------------------------------------------------------------------------
# Wrapping hooks of the value and enum descriptors (by address, from a list, from a
# text) and the entity descriptors' wrapper of an object named in a text. The wrappers
# are genericif/'s (GenericIf/ValueWrappers.h, GenericIf/<Entity>.h).


def value_wrapper_class(t: Type) -> str:
    if t.kind == "enum":
        return f"{t.scope}::{t.name}_GenericIf_"
    return f"{t.name}::GenericIf_"


def wrapping_hooks_decl(t: Type) -> list[str]:
    text = "Vek::Ptr<Vek::GenericIf> genericIf(const Vek::String8& text, bool isConst) const override;"
    if t.kind == "entity":
        return [text]
    out = ["Vek::Ptr<Vek::GenericIf> genericIf(const void* value, bool isConst) const override;"]
    if t.kind == "value":
        out.append("Vek::Ptr<Vek::GenericIf> genericIf(const Vek::GenericIf* list, bool isConst) const override;")
    out.append(text)
    return out


def wrapping_hooks_source(t: Type) -> str:
    cls = descriptor_class(t)
    if t.kind == "entity":
        return emit.fill(
            """
            Vek::Ptr<Vek::GenericIf> $cls$::genericIf(const Vek::String8& text, bool isConst) const {
              const Vek::Ptr<$type$> entity = Vek::strepToValue<Vek::Ptr<$type$>>(text);
              Vek::Ptr<Vek::GenericIf> w = Vek::make<$type$::GenericIf_>(entity, isConst);
              w->hasNotificationActiveIs(true);
              return w;
            }
            """,
            cls=cls,
            type=t.name,
        )
    wrapper = value_wrapper_class(t)
    out = [emit.fill(
        """
        Vek::Ptr<Vek::GenericIf> $cls$::genericIf(const void* value, bool isConst) const {
          return $wrapper$::genericIfFromAddress(value, isConst);
        }
        """,
        cls=cls,
        wrapper=wrapper,
    )]
    if t.kind == "value":
        out.append(emit.fill(
            """
            Vek::Ptr<Vek::GenericIf> $cls$::genericIf(const Vek::GenericIf* list, bool) const {
              const Vek::Ptr<const Vek::GenericIf> hold(list);
              return $wrapper$::genericIfListConstructor(hold);
            }
            """,
            cls=cls,
            wrapper=wrapper,
        ))
    out.append(emit.fill(
        """
        Vek::Ptr<Vek::GenericIf> $cls$::genericIf(const Vek::String8& text, bool isConst) const {
          return $wrapper$::genericIfFromText(text, isConst);
        }
        """,
        cls=cls,
        wrapper=wrapper,
    ))
    return emit.join_blocks(out)


def accessor_source(model: Model, t: Type, unit: str) -> str:
    if t.kind == "enum":
        head = f"Vek::VekType* {t.scope}::_fwkType_{t.name}()"
    else:
        head = f"Vek::VekType* {local(t)}::_fwkType()"
    text = f"{head} {{\n  return Vek::lazyFwkType({cache_name(t)}, &vekInit{unit});\n}}\n"
    if t.kind != "enum":
        text += f"\nconst Vek::VekType* {local(t)}::fwkType() const {{ return _fwkType(); }}\n"
    if t.kind == "entity":
        ids = ["Vek::isNondestructingAttrId"] + [
            f"{names.attr_id_constant(a.name)}" for a in handle_attrs(t)
        ]
        cases = "".join(
            f"    case {ident}:\n      return {handle_array(t)}[{i}];\n" for i, ident in enumerate(ids)
        )
        text += "\n" + emit.fill(
            """
            const Vek::VekAttr* $cls$::vekAttrHandle(Vek::AttributeId id) {
              switch (id) {
            $cases$    default:
                  return nullptr;
              }
            }
            """,
            cls=t.name,
            cases=cases,
        )
    return text


class _Nondestructing:
    id = None
    name = "isNondestructing"


_IS_NONDESTRUCTING = _Nondestructing()


def handle_array(t: Type) -> str:
    return names.lower_first(t.name) + "Handles"


# ---------------------------------------------------------------------------------------
# Registration


def registration_of_type(model: Model, t: Type) -> str:
    lines = [f"Vek::VekType* type = {accessor(t)};"]
    var = "type"
    args = arg_list(ctor_args(model, t))
    if t.kind == "entity":
        lines.append(f"r.entityType({var}, sizeof({local(t)}), {args});")
        for enum in (n for n in model.types if n.scope == t.name and n.kind == "enum"):
            values = ", ".join(f'{{"{e.name}", {e.value}u}}' for e in enum.enumerators)
            lines.append(
                f"r.enumType({accessor(enum)}, sizeof({local(enum)}), {{{values}}});"
            )
        lines.append(f"r.frameworkAttrs({var});")
    else:
        lines.append(f"r.valueType({var}, sizeof({local(t)}), {args});")
    for a in t.attrs:
        if not a.register:
            continue
        kind = f"detail::{KIND_CONSTANTS[a.kind]}"
        if t.defaultCollection == a.name:
            kind = f"detail::defaultCollection({kind})"
        ident = f"{local(t)}::{names.attr_id_constant(a.name)}"
        if a.kind == "ownedCollection":
            child = model.type(a.type)
            entry_args = arg_list(ctor_args(model, child))
            lines.append(
                f'r.owned({var}, "{a.name}", {descriptor_of(model, a.type)}, '
                f"{descriptor_of(model, a.key)}, {entry_args}, {kind}, {ident});"
            )
        elif a.kind == "refCollection":
            lines.append(
                f'r.reference({var}, "{a.name}", {descriptor_of(model, a.type)}, '
                f'{descriptor_of(model, a.key)}, "{a.keyAttr}", {kind}, {ident});'
            )
        else:
            key = descriptor_of(model, a.key) if a.key else "nullptr"
            lines.append(
                f'r.plain({var}, "{a.name}", {descriptor_of(model, a.type)}, {key}, {kind}, {ident});'
            )
    if t.qualified in model.owned_types():
        lines.append(
            f'r.plain({var}, "fwkKey", Vek::Name::_fwkType(), nullptr, detail::fwkKeyKind, '
            "Vek::fwkKeyAttrId);"
        )
    if t.defaultCollection:
        lines.append(f'r.defaultCollectionIs({var}, "{t.defaultCollection}");')
    lines.append("r.scopeExit();")
    body = "\n".join(emit.wrap_call("  " + line) for line in lines)
    return f"{{  // {t.qualified}\n{body}\n}}"


def fetches(model: Model, unit: str) -> str:
    types = sorted(registered_types(model, unit), key=lambda t: t.qualified.encode())
    lines = []
    for t in types:
        lines.append(f"{accessor(t)};")
        if t.kind == "entity":
            lines.append(f"detail::forcePointerAccess<{local(t)}>();")
    if any(t.kind == "entity" for t in types):
        lines.append("Vek::Entity::_fwkType();")
        lines.append("detail::forcePointerAccess<Vek::Entity>();")
    return "\n".join(lines)


def registration_source(model: Model, unit: str) -> str:
    declared = [t for t in registered_types(model, unit) if t.kind != "enum"]
    body = "\n\n".join(registration_of_type(model, t) for t in declared)
    return emit.fill(
        """
        void vekInit$unit$() {
          std::optional<detail::Registration> started = detail::Registration::start($flag$);
          if (!started) return;
          detail::Registration& r = *started;
          // Every descriptor of the unit, in byte order of the qualified names.
        $fetches$
          r.nameSpace("Stage");
        $body$
          r.scopeExit();
        }
        """,
        unit=unit,
        flag=f"{names.lower_first(unit)}Registered",
        fetches=emit.indent(fetches(model, unit), 2),
        body=emit.indent(body, 2),
    )


def initialiser_source(model: Model, unit: str) -> str:
    types = registered_types(model, unit)
    order = [t for t in types if t.kind == "enum"] + [t for t in types if t.kind != "enum"]
    lines = []
    for t in order:
        lines.append(
            emit.wrap_call(f'detail::publish("{t.qualified}", [] {{ return {accessor(t)}; }});', 96)
        )
        if t.kind == "entity":
            for i, a in enumerate([_IS_NONDESTRUCTING] + handle_attrs(t)):
                lines.append(
                    emit.wrap_call(
                        f'{handle_array(t)}[{i}] = detail::handleOf({accessor(t)}, "{a.name}");', 96
                    )
                )
    lines.append(f"vekInit{unit}();")
    return emit.fill(
        """
        // Runs when the library is loaded: publishes the unit's types, caches the attribute
        // handles and runs the registration once more.
        struct $unit$UnitInit {
          $unit$UnitInit() {
        $lines$
          }
        };
        const $unit$UnitInit $lower$UnitInit;
        """,
        unit=unit,
        lower=names.lower_first(unit),
        lines=emit.indent("\n".join(lines), 4),
    )


def unit_source(model: Model, unit: str) -> str:
    types = registered_types(model, unit)
    caches = "\n".join(f"{descriptor_class(t)}* {cache_name(t)} = nullptr;" for t in types)
    handles = "\n".join(
        f"const Vek::VekAttr* {handle_array(t)}[{1 + len(handle_attrs(t))}] = {{}};"
        for t in types
        if t.kind == "entity"
    )
    classes = emit.join_blocks([descriptor_block(model, t) for t in types])
    hooks = emit.join_blocks([hooks_source(model, t) for t in types])
    accessors = emit.join_blocks([accessor_source(model, t, unit) for t in types])
    includes = "\n".join(f"#include <Stage/{u}.h>" for u in model.units)
    wrappers = "".join(
        f'#include "GenericIf/{t.name}.h"\n' for t in types if t.kind == "entity" and GENERIC_WRAPPERS
    )
    owners = [t for t in types if owned_collections(t)]
    if owners:
        wrappers = "".join(f"#include <Stage/AttrLog/{t.name}.h>\n" for t in owners) + \
            '#include "AttrLogRuntime.h"\n' + wrappers
    if GENERIC_WRAPPERS and any(t.kind != "entity" for t in types):
        wrappers += '#include "GenericIf/ValueWrappers.h"\n'
    if GENERIC_WRAPPERS:
        object_refs = "#include <Vek/ObjectRef.h>\n"
    else:
        object_refs = ""
    return emit.fill(
        """
        $banner$// Descriptors, registration and load-time initialisation of the unit $unit$.
        #include <iostream>  // the unit's standard streams
        #include <optional>
        #include <utility>

        $includes$
        #include <Vek/NboAttrLog.h>
        $object_refs$#include <Vek/Registry.h>

        $wrappers$#include "Registration.h"
        #include "Units.h"

        namespace Stage {

        $classes$
        namespace {

        // Set when the registration has run; never cleared.
        bool $flag$ = false;

        // The descriptors, created on first use and never released.
        $caches$

        // The attribute handles of the entity types: isNondestructing, then every attribute
        // the attribute-log adapters send, in declaration order.
        $handles$

        }  // namespace

        $hooks$
        $accessors$
        $registration$
        namespace {

        $initialiser$
        }  // namespace

        }  // namespace Stage
        """,
        banner=emit.banner(f"model/{unit}.toml"),
        unit=unit,
        includes=includes,
        classes=classes,
        wrappers=wrappers,
        object_refs=object_refs,
        flag=f"{names.lower_first(unit)}Registered",
        caches=caches,
        handles=handles,
        hooks=hooks,
        accessors=accessors,
        registration=registration_source(model, unit),
        initialiser=initialiser_source(model, unit),
    )


def generate(model: Model, out: emit.Output) -> None:
    for unit in model.units:
        out.add(f"src/TypeDesc/{unit}Unit.cpp", unit_source(model, unit))
