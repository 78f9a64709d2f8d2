"""Back-end of the attribute-log family: per entity type its stream adapter
(`VekNboAttrLogSa`), reactor adapter (`VekNboAttrLogSaAdapter_`) and `FlowOut`, and the
entity's attribute-log slots. Each kind's behaviour is in attrlog/src/AttrLogRuntime.h; an
emitter per kind gives the members their names and calls into it."""

from __future__ import annotations

import re
import sys
from pathlib import Path

from stagegen import emit, model as M
from stagegen.names import COUNTED_FIELDS, cap, changed_entry, counted_field_ref

sys.path.insert(0, str(Path(__file__).resolve().parent))
import gen_inbound  # noqa: E402  (the inbound half, beside this file)
import gen_resume  # noqa: E402  (the outbound resume, beside this file)

SOURCE = {"Stage": "model/Stage.toml", "FatalError": "model/FatalError.toml"}


def short(qualified: str) -> str:
    return qualified.split("::")[-1]


def key_param(key: str) -> str:
    """A key as a hook takes it."""
    return f"const {key}&" if key.startswith("Stage::") else key


def counted_key(key: str) -> bool:
    """A key passed by value that holds a counted string: moved on, not copied."""
    return key.startswith("Vek::")


def sing_key_param(key: str) -> str:
    """A key as a serializer takes it: any class by reference."""
    return f"const {key}&" if key.startswith(("Stage::", "Vek::")) else key


def key_writer(key: str, name: str = "key") -> str:
    """Writes a key to `o`: the output's own writer, or a value type's free one."""
    return f"AttrLog::OutRef(o) << {name}" if key.startswith("Stage::") else f"o << {name}"


# Field types whose items the in-place record writer takes.
IN_PLACE_FIELDS = {"bool", "double", "Vek::Seconds", "unsigned int", "Vek::String8"}


def fields_writer(model: M.Model, qualified: str, expr: str) -> str | None:
    """Writes the fields of a value type's `expr` to `o` item by item, as its free writer
    does, when each is one the in-place record writer takes; else None."""
    if not model.has_type(qualified):
        return None
    t = model.type(qualified)
    fields = [a for a in t.attrs if a.kind == "field"]
    if t.kind != "value" or not fields or any(f.type not in IN_PLACE_FIELDS for f in fields):
        return None
    # A counted field is read by reference (vek<Field>()), without a counted copy.
    return "o << " + " << ".join(
        f"{expr}.{counted_field_ref(f.name)}()" if f.type in COUNTED_FIELDS else f"{expr}.{f.name}()"
        for f in fields)


def owed_setter(name: str) -> str:
    return f"vekIs{cap(name)}DirtyIs"


def synced_setter(name: str) -> str:
    return f"vek{cap(name)}HasSyncedIs"


def mask(bit: int) -> str:
    return f"0x{1 << bit:x}u"


class Kind:
    """One replicated attribute's members: named sites filled by the file assembler."""

    def __init__(self, gen: "TypeGen", r: M.Replicated):
        self.gen, self.r = gen, r
        self.a = r.attr
        self.name = r.name
        self.Name = cap(r.name)
        self.id = r.id
        self.hook = f"on{self.Name}"
        self.handle = f"{gen.t.name}::vekAttrHandle({self.id})"
        # The lookup itself, for a caller that needs the descriptor only on its error path.
        self.handle_fn = f"&{gen.t.name}::vekAttrHandle"

    def hook_params(self) -> str:
        return ""

    def hook_args(self) -> str:
        return ""

    def forward_args(self) -> str:
        return self.hook_args()

    def sa_hook_params(self) -> str:
        """The stream adapter's hook's parameters (the reactor's hook takes hook_params)."""
        return self.hook_params()

    # Sites.
    def adapter_decls(self) -> list[str]:
        return [f"virtual void {self.hook}({self.sa_hook_params()});"]

    def adapter_source(self) -> str:
        return ""

    # What the hook does first while a received record is applied: "change" (it is one
    # change(), whose applied case is appliedChange), "entity" (appliedChange once the
    # adapter's entity is there); "" for a hook that the forward leaves it to.
    applied = ""

    def forward(self) -> str:
        """The reactor adapter's forwarding hook (declared only where forward_source
        defines it)."""
        p = self.hook_params()
        # A keyed hook keeps the argument-less one of the reactor base in view.
        keep = f"using {self.gen.t.name}::Notifiee::{self.hook};\n" if p else ""
        if self.applied:
            return f"{keep}void {self.hook}({p}) override;"
        return (f"{keep}void {self.hook}({p}) override {{\n"
                f"  if (vekReactorAdapter_) vekReactorAdapter_->{self.gen.sa_name}::{self.hook}({self.forward_args()});\n"
                f"}}")

    def forward_source(self) -> str:
        """The forwarding hook that ends an apply's own change itself, as the hook would,
        without calling it."""
        if not self.applied:
            return ""
        sa = "sa"
        call = f"{sa}->{self.gen.sa_name}::{self.hook}({self.forward_args()});"
        ends = (f"AttrLog::appliedEntityChangeEnds(*{sa})" if self.applied == "entity"
                else f"AttrLog::appliedChangeEnds(*{sa})")
        body = (f"{self.gen.sa_name}* const {sa} = vekReactorAdapter_;\n"
                f"if (!{sa}) return;\n"
                f"if ({sa}->flag(AttrLog::Bit::applying)) return {ends};\n"
                f"{call}")
        return (f"void {self.gen.sa}::VekNboAttrLogSaAdapter_::{self.hook}({self.hook_params()}) {{\n"
                f"{emit.indent(body, 2)}\n}}\n")

    def dispatch(self) -> str:
        return f"    case {self.id}:\n      {self.hook}();\n      return;"

    @property
    def bit_setter(self) -> str:
        return synced_setter(self.name) if self.r.synced else owed_setter(self.name)

    def bit_setters(self) -> list[str]:
        return [f"void {self.bit_setter}(bool b) noexcept;", f"bool {self.bit_setter[:-2]}() const noexcept;"]

    def bit_source(self) -> str:
        cls = f"{self.gen.sa}::FlowOut::VekDirtyBitSet0"
        m = mask(self.r.bit)
        return (f"void {cls}::{self.bit_setter}(bool b) noexcept {{ bitIs({m}, b); }}\n"
                f"bool {cls}::{self.bit_setter[:-2]}() const noexcept {{ return bit({m}); }}\n")

    def owe_settle(self) -> tuple[str, str]:
        s = owed_setter(self.name)
        return (f"[](FlowOut& f) {{ f.vekDirtyBitSet0().{s}(true); }}",
                f"[](FlowOut& f) {{ f.vekDirtyBitSet0().{s}(false); }}")

    # The writer only writes items to the output (no reference resolved, no adapter made).
    plain_writer = False
    # The plain writer's items are all ones the in-place record writer takes: its output
    # parameter takes Out::InPlace too, its payload an Out::ShortRecord&.
    in_place = False

    def payload(self) -> str:
        """The payload lambda's parameter list."""
        return "(auto& o)" if self.in_place else "(AttrLog::Out& o)"

    def change(self, ask: str, capture: str, body: str, out: str = " out", entity: str = "") -> str:
        """The hook body's call that writes one change to every flow; `body` writes the message
        to `out` (unnamed where it uses none), given the entity as `entity` (unnamed where it
        uses none)."""
        owe, settle = self.owe_settle()
        writer = (", AttrLog::Writer::inPlace" if self.in_place else
                  ", AttrLog::Writer::plain" if self.plain_writer else "")
        return emit.fill(
            """
            AttrLog::change<FlowOut$plain$>(
                *this, $id$, $handle$, AttrLog::Ask::$ask$,
                $owe$,
                $settle$,
                [$capture$]($outType$$out$, const $type$*$entity$) __attribute__((always_inline)) {
            $body$
                });
            """, id=self.id, handle=self.handle_fn, ask=ask, owe=owe, settle=settle, capture=capture, out=out,
            type=self.gen.t.name, entity=f" {entity}" if entity else "", plain=writer,
            outType="auto&&" if self.in_place else "AttrLog::Out&",
            body=emit.indent(body, 6)).rstrip("\n")

    def function(self, name: str, params: str, body: str) -> str:
        """A member of the stream adapter returning nothing."""
        return f"void {self.gen.sa}::{name}({params}) {{\n{emit.indent(body, 2)}\n}}\n"

    def reference_message(self, target: str) -> str:
        return ("return AttrLog::referenceMessage(\n"
                f"    *this, AttrLog::valueHeader(entityId(), {self.id}), {target},\n"
                "    [](AttrLog::Out& o, Vek::EntityId id) { o << static_cast<unsigned long long>(id); });")

    def flow_decls(self) -> list[str]:
        return []

    def flow_members(self) -> list[str]:
        return []

    def flow_source(self) -> str:
        return ""

    def dirty_test(self) -> str:
        return f"vekDirtyBitSet0_.bit({mask(self.r.bit)})"

    def free_resync(self) -> str:
        return ""

    def children(self) -> str:
        return ""


class ScalarKind(Kind):
    """bool, double and enum scalars, isNondestructing and the log metadata."""

    plain_writer = True
    applied = "change"

    def value(self) -> str:
        t = self.gen.t
        if self.a is None:
            return "e->isNondestructing()"
        if self.r.kind == "enum":
            return f"static_cast<int>(e->{self.name}())"
        if self.r.kind == "metadata":
            q = self.a.queue
            return f"{t.name}::LogMetadata(e->{q}().headIndex(), e->{q}().firstFreeIndex())"
        return f"e->{self.name}()"

    @property
    def fields(self) -> str | None:
        """The metadata's fields item by item, when the in-place writer takes them."""
        return fields_writer(self.gen.model, f"{self.gen.t.qualified}::LogMetadata", "v")

    @property
    def in_place(self) -> bool:
        return self.r.kind != "metadata" or self.fields is not None

    def adapter_source(self) -> str:
        header = "boolHeader" if self.r.kind == "bool" else "valueHeader"
        write_value = ((self.fields or "AttrLog::OutRef(o) << v") if self.r.kind == "metadata"
                       else "o << v")
        body = (f"const auto v = {self.value()};\n"
                f"return AttrLog::message(out, AttrLog::{header}(entityId(), {self.id}),\n"
                f"                        [&]{self.payload()} {{ {write_value}; }});")
        return self.function(self.hook, "", self.change("waitIfFull", "this", body, entity="e"))


class ReferenceKind(Kind):
    applied = "change"

    def adapter_source(self) -> str:
        body = self.reference_message(f"notifier()->{self.name}()")
        return self.function(self.hook, "", self.change("waitIfFull", "this", body, out=""))


class TextKind(Kind):
    def __init__(self, gen: "TypeGen", r: M.Replicated):
        super().__init__(gen, r)
        self.writer = f"vekHandle{self.Name}Serialize"

    def adapter_decls(self) -> list[str]:
        return [f"virtual void {self.hook}();", f"bool {self.writer}();"]

    def adapter_source(self) -> str:
        owe, settle = self.owe_settle()
        return emit.fill(
            """
            void $sa$::$hook$() { $writer$(); }

            bool $sa$::$writer$() {
              Vek::Ptr<$type$> e = notifier();
              return AttrLog::chunkedText<FlowOut>(*this, $id$, $handle$, e ? e->$name$() : Vek::String8(),
                                                   $owe$, $settle$);
            }
            """, sa=self.gen.sa, hook=self.hook, writer=self.writer, type=self.gen.t.name,
            id=self.id, handle=self.handle_fn, name=self.name, owe=owe, settle=settle)

    def free_resync(self) -> str:
        return (f"    case {self.id}:\n"
                f"      if (f->valueIter() && f->valueIterAttrId() == {self.id}) f->vekFlowOutValueDeq();\n"
                f"      return;")


class EntryKind(Kind):
    """Collections and the queue: a hook per entry, taking its key (or index) as `arg`, and a
    serializer of one entry."""

    arg = "key"

    def __init__(self, gen: "TypeGen", r: M.Replicated):
        super().__init__(gen, r)
        self.sing = f"vekHandle{self.Name}SerializeSing"

    @property
    def key_type(self) -> str:
        return self.a.key

    def hook_params(self) -> str:
        return f"{key_param(self.key_type)} {self.arg}"

    def hook_args(self) -> str:
        return self.arg

    def sa_hook_params(self) -> str:
        # The hook of an entry written in place takes a counted key by reference: the
        # reactor's hook holds it for the call.
        if self.in_place:
            return f"{sing_key_param(self.key_type)} {self.arg}"
        return self.hook_params()

    def forward_args(self) -> str:
        by_value = self.sa_hook_params() == self.hook_params()
        return f"std::move({self.arg})" if by_value and counted_key(self.key_type) else self.arg

    def sing_key_params(self) -> str:
        return f"{sing_key_param(self.key_type)} {self.arg}"

    def dispatch(self) -> str:
        return (f"    case {self.id}:\n    case -{self.id}:\n"
                f"      {self.hook}(*static_cast<const {self.key_type}*>(key));\n      return;")

    def free_resync(self) -> str:
        return (f"    case {self.id}:\n"
                f"      if (f->hasBookmark()) f->bookmarkIs(nullptr);\n"
                f"      return;")

    def adapter_decls(self) -> list[str]:
        return [f"virtual void {self.hook}({self.sa_hook_params()});",
                f"void {self.sing}({self.sing_key_params()}, {self.sing_params()});"]

    def sing_params(self) -> str:
        """The serializer's parameters after the key."""
        raise NotImplementedError

    def hook_source(self, lookup: str, counted: bool = True) -> str:
        """The hook that hands the entry at `arg` to the serializer; `counted`: it holds the
        entity meanwhile (else its caller does: the entity's mutator, or the adapter)."""
        T = self.gen.t.name
        e = f"Vek::Ptr<{T}> e = notifier();" if counted else f"const {T}* e = {self.gen.sa}::vekNotifierEntity();"
        return self.function(self.hook, self.sa_hook_params(), f"{e}\nif (!e) return;\n{lookup}")

    def sing_source(self, body: str) -> str:
        return self.function(self.sing, f"{self.sing_key_params()}, {self.sing_params()}", body)

    def pointer_source(self, body: str) -> str:
        """The hook and serializer of an entry held by reference, null once deleted."""
        return (self.hook_source(f"{self.sing}({self.arg}, e->{self.name}({self.arg}));") + "\n" +
                self.sing_source(body))

    def value_source(self, absent: str, ask: str, write_key: str, write_value: str,
                     find: str = "", hinted: str = "") -> str:
        """The hook and serializer of an entry held by value, `absent` once deleted; `find`
        looks the entry up (the map's lookup by default); `hinted`, when given, gives it
        when known at once, else null."""
        a = self.arg
        find = find or f"{self.name}()[{a}]"
        lookup = (f"if (AttrLog::appliedChange(*this)) return;\n"
                  f"if (const auto* entry = e->{find}) {{\n"
                  f"  {self.sing}({a}, entry->value(), false);\n"
                  f"}} else {{\n"
                  f"  {self.sing}({a}, {absent}, true);\n"
                  f"}}")
        body = (f"return AttrLog::message(out, AttrLog::valueHeader(entityId(), deleted ? -{self.id} : {self.id}),\n"
                f"                        [&]{self.payload()} {{\n"
                f"                          {write_key};\n"
                f"                          if (!deleted) {write_value};\n"
                f"                        }});")
        sing = self.sing_source(self.change(ask, "&", body))
        if not self.in_place:
            return self.hook_source(lookup, counted=False) + "\n" + sing
        # The common change written in place in the hook, with the entry it found; any
        # other through the serializer.
        # The steps capture the key alone (a key taken by value, by value), so that they
        # pass in registers to the cases past the common one.
        T = self.gen.t.name
        _, settle = self.owe_settle()
        cap = f"&{a}" if "&" in self.sa_hook_params() else a
        if hinted:
            hinted = f" [{cap}](const {T}& e) __attribute__((always_inline)) {{ return e.{hinted}; }},"
        hook = emit.fill(
            """
            AttrLog::entryChange<FlowOut>(
                *this,$hinted$
                [$cap$](const $T$& e) __attribute__((always_inline)) { return e.$find$; },
                [$cap$](VekNboAttrLogSa& sa, const auto* found) {
                  if (found) {
                    sa.$sing$($a$, found->value(), false);
                  } else {
                    sa.$sing$($a$, $absent$, true);
                  }
                },
                $settle$,
                [$cap$](VekNboAttrLogSa& sa, AttrLog::Out::InPlace out, const auto* found) __attribute__((always_inline)) {
                  return AttrLog::message(out, AttrLog::valueHeader(sa.entityId(), found ? $id$ : -$id$),
                                          [&](auto& o) __attribute__((always_inline)) {
                                            $writeKey$;
                                            if (!found) return;
                                            const auto& $value$ = found->value();
                                            $writeValue$;
                                          });
                });
            """, T=T, hinted=hinted, find=find, sing=self.sing, a=a, absent=absent, settle=settle,
            id=self.id, cap=cap, writeKey=write_key, value=self.value_name,
            writeValue=write_value).rstrip("\n")
        return self.function(self.hook, self.sa_hook_params(), hook) + "\n" + sing

    def removal(self, present: str, write_key: str) -> str:
        """The message body's first part: the deletion of the entry when `present` is null."""
        return (f"if (!{present}) {{\n"
                f"  AttrLog::message(out, AttrLog::valueHeader(entityId(), -{self.id}),\n"
                f"                   [&](AttrLog::Out& o) {{ {write_key}; }});\n"
                "  return AttrLog::Written::yes;\n"
                "}\n")


class KeyedKind(EntryKind):
    """Value, reference and owned collections: a key, a dirty-key map, a serializer."""

    def __init__(self, gen: "TypeGen", r: M.Replicated):
        super().__init__(gen, r)
        self.key = self.a.key
        self.entry = f"VekVekIs{self.Name}Dirty"
        self.map_type = f"VekIs{self.Name}DirtyMap"

    def owe_settle(self) -> tuple[str, str]:
        # Settled without a call when no key is owed.
        return (f"[&key](FlowOut& f) {{ f.vekIs{self.Name}DirtyIs(key, true); }}",
                f"[&key](FlowOut& f) {{\n"
                f"  if (!f.vekIs{self.Name}Dirty().empty()) f.vekIs{self.Name}DirtyDel(key);\n"
                f"}}")

    def flow_decls(self) -> list[str]:
        kp = sing_key_param(self.key)
        return [
            f"// {self.id} {self.name}: keys owed to the peer.",
            f"using {self.map_type} = Vek::HashMap<{self.entry}, {self.key}, bool>;",
            f"const {self.map_type}& vekIs{self.Name}Dirty() const noexcept {{ return vekIs{self.Name}Dirty_; }}",
            f"{self.map_type}::Iterator vekIs{self.Name}DirtyIterator() {{ return vekIs{self.Name}Dirty_.iterator(); }}",
            f"void vekIs{self.Name}DirtyIs({kp} key, bool b);",
            f"// Removes the key (or the iterator's entry, the iterator staying); the entry's bool,",
            f"// false when there was none.",
            f"bool vekIs{self.Name}DirtyDel({kp} key);",
            f"bool vekIs{self.Name}DirtyDel({self.map_type}::Iterator& it);",
            f"Vek::Ptr<{self.entry}> newVekIs{self.Name}Dirty({kp} key, bool b);",
        ]

    def flow_members(self) -> list[str]:
        return [f"{self.map_type} vekIs{self.Name}Dirty_{{1}};"]

    def entry_class(self) -> str:
        fo = f"{self.gen.sa}::FlowOut"
        return emit.fill(
            """
            // A key of $name$ owed to the peer.
            class STAGE_EXPORT $fo$::$entry$ : public Vek::ValueEntry<$fo$::$entry$, $key$, bool> {
             public:
              using ValueEntry::ValueEntry;
              ~$entry$() override;
            };
            """, fo=fo, entry=self.entry, key=self.key, name=self.name)

    def flow_source(self) -> str:
        kp = sing_key_param(self.key)
        return emit.fill(
            """
            $fo$::$entry$::~$entry$() = default;

            void $fo$::vekIs$N$DirtyIs($kp$ key, bool b) {
              if ($entry$* e = vekIs$N$Dirty_[key]) {
                Vek::detail::EntryAccess::valueIs(*e, b);
              } else {
                newVekIs$N$Dirty(key, b);
              }
            }

            bool $fo$::vekIs$N$DirtyDel($kp$ key) {
              if (vekIs$N$Dirty_.empty()) return false;
              const Vek::Ptr<$entry$> e = vekIs$N$Dirty_.deleteMember(key);
              return e && e->value();
            }

            bool $fo$::vekIs$N$DirtyDel($map$::Iterator& it) {
              const Vek::Ptr<$entry$> e = vekIs$N$Dirty_.deleteMember(it.ptr());
              return e && e->value();
            }

            Vek::Ptr<$fo$::$entry$> $fo$::newVekIs$N$Dirty($kp$ key, bool b) {
              Vek::Ptr<$entry$> e = Vek::make<$entry$>(key, b);
              vekIs$N$Dirty_.newMember(e);
              return e;
            }
            """, fo=f"{self.gen.sa}::FlowOut", entry=self.entry, N=self.Name, kp=kp,
            map=self.map_type)

    def dirty_test(self) -> str:
        return f"!vekIs{self.Name}Dirty_.empty() || !vekDirtyBitSet0_.bit({mask(self.r.bit)})"


class ValueCollectionKind(KeyedKind):
    plain_writer = True
    applied = "entity"
    value_name = "value"

    @property
    def in_place(self) -> bool:
        return self.key in IN_PLACE_FIELDS and self.a.type in IN_PLACE_FIELDS

    def sing_params(self) -> str:
        return f"{self.a.type} value, bool deleted"

    def adapter_source(self) -> str:
        absent = "0" if self.a.type == "unsigned int" else "false"
        return self.value_source(absent, "entry", key_writer(self.key), "o << value",
                                 find=f"{changed_entry(self.name)}({self.arg})",
                                 hinted=f"{changed_entry(self.name)}Hinted({self.arg})")


class RefCollectionKind(KeyedKind):
    def sing_params(self) -> str:
        return f"const Vek::Ptr<{self.a.type}>& target"

    def adapter_source(self) -> str:
        body = (self.removal("target", key_writer(self.key)) +
                self.reference_message("target"))
        return self.pointer_source(self.change("entry", "&", body))


class OwnedCollectionKind(KeyedKind):
    def __init__(self, gen: "TypeGen", r: M.Replicated):
        super().__init__(gen, r)
        self.child = gen.model.type(self.a.type)
        self.child_sa = f"{self.a.type}::VekNboAttrLogSa"
        self.creator = f"{self.name}NboAttrLogAdapterIs"
        self.removal_name = f"{self.name}NboAttrLogAdapterDel"
        self.accessor = f"{self.name}NboAttrLogAdapter"
        self.coll = f"vekHandle{self.Name}SerializeColl"

    def announced(self) -> str:
        return "".join(f", child->{arg}()" for arg in M.announced_args(self.child))

    def sing_params(self) -> str:
        return f"const Vek::Ptr<{self.a.type}>& child"

    def adapter_decls(self) -> list[str]:
        c, cs = self.a.type, self.child_sa
        return super().adapter_decls() + [
            f"// The adapter of a child of {self.name} on this adapter's output, made and announced.",
            f"Vek::Ptr<{cs}> {self.creator}(Vek_BitSet flags, const Vek::Ptr<{c}>& child, unsigned value,",
            f"    const Vek::Ptr<Vek::NboAttrLog::Out>& out, Vek::PtrInterface* entry);",
            f"// Detaches a child's adapter on this connection and returns it.",
            f"Vek::Ptr<{cs}> {self.removal_name}(const Vek::Ptr<{c}>& child);",
            f"// Always null: an owner keeps no table of its children's adapters.",
            f"Vek::Ptr<{cs}> {self.accessor}(const Vek::Ptr<const {c}>& child);",
            f"Vek::Ptr<{cs}> {self.accessor}(const Vek::Ptr<const {c}>& child) const;",
        ]

    def adapter_source(self) -> str:
        body = (self.removal("child", "o << Vek::String8(key)") +
                "const bool wrote = writeWithEntityIds([&] {\n"
                f"  made = {self.creator}(AttrLog::childFlags(*this), child, 1, nboAttrLogOut(), msgChannelEntry());\n"
                "});\n"
                "return wrote ? AttrLog::Written::yes : AttrLog::Written::referencePending;")
        sing = ("if (flag(AttrLog::Bit::syncPassing)) return;\n"
                "if (flag(AttrLog::Bit::applying)) {\n"
                "  AttrLog::bindChild(*this, child);\n"
                "  return;\n"
                "}\n"
                f"Vek::Ptr<{self.child_sa}> made;\n" + self.change("entry", "&", body) + "\n"
                "if (!made) return;\n"
                "doFixChildFlags(made);\n"
                "if (syncMode() == SyncMode::resync || flag(AttrLog::Bit::resuming)) made->doThis();")
        return self.pointer_source(sing) + "\n" + emit.fill(
            """
            Vek::Ptr<$childSa$> $sa$::$creator$(Vek_BitSet flags, const Vek::Ptr<$child$>& child, unsigned value,
                                                const Vek::Ptr<Vek::NboAttrLog::Out>&, Vek::PtrInterface* entry) {
              return AttrLog::childAdapterIs<$childSa$>(*this, $id$, flags, child, value, entry$announced$);
            }

            Vek::Ptr<$childSa$> $sa$::$removal$(const Vek::Ptr<$child$>& child) {
              return AttrLog::childAdapterDel<$childSa$>(nboAttrLogOut(), child);
            }

            Vek::Ptr<$childSa$> $sa$::$accessor$(const Vek::Ptr<const $child$>&) { return nullptr; }

            Vek::Ptr<$childSa$> $sa$::$accessor$(const Vek::Ptr<const $child$>& child) const {
              return const_cast<$sa$*>(this)->$accessor$(child);
            }
            """, sa=self.gen.sa, child=self.a.type, childSa=self.child_sa, id=self.id, creator=self.creator,
            removal=self.removal_name, accessor=self.accessor, announced=self.announced())

    def children(self) -> str:
        return self.removal_name


class QueueKind(EntryKind):
    arg = "index"
    plain_writer = True
    applied = "entity"
    value_name = "entry"

    @property
    def key_type(self) -> str:
        return "unsigned int"

    def sing_params(self) -> str:
        return f"const {self.a.type}& entry, bool deleted"

    def owe_settle(self) -> tuple[str, str]:
        # One bit owes the whole queue: writing one entry settles nothing.
        s = owed_setter(self.name)
        return (f"[&](FlowOut& f) {{ AttrLog::queueChangeOwed(f, {self.id}, index); f.vekDirtyBitSet0().{s}(true); }}",
                "[](FlowOut&) {}")

    @property
    def fields(self) -> str | None:
        return fields_writer(self.gen.model, self.a.type, "entry")

    @property
    def in_place(self) -> bool:
        return self.fields is not None

    def adapter_source(self) -> str:
        return self.value_source(f"{self.a.type}()", "waitIfFull",
                                 "o << index", self.fields or key_writer(self.a.type, "entry"))


KINDS = {
    "bool": ScalarKind, "double": ScalarKind, "enum": ScalarKind, "metadata": ScalarKind,
    "reference": ReferenceKind, "text": TextKind, "valueCollection": ValueCollectionKind,
    "refCollection": RefCollectionKind, "ownedCollection": OwnedCollectionKind,
    "queue": QueueKind,
}


class TypeGen:
    def __init__(self, model: M.Model, t: M.Type):
        self.model, self.t = model, t
        self.sa = f"{t.name}::VekNboAttrLogSa"
        self.sa_name = "VekNboAttrLogSa"
        self.kinds = [KINDS[r.kind](self, r) for r in M.replication(model, t)]

    @property
    def keyed(self) -> list[Kind]:
        return [k for k in self.kinds if k.r.replayed]

    @property
    def owned(self) -> list[OwnedCollectionKind]:
        return [k for k in self.kinds if isinstance(k, OwnedCollectionKind)]

    def includes(self) -> list[str]:
        inc = {f"Stage/Model/{self.t.name}.h"}
        for k in self.owned:
            inc.add(f"Stage/AttrLog/{short(k.a.type)}.h")
        return sorted(inc)

    def header(self) -> str:
        t = self.t
        decls = []
        for k in self.kinds:
            c = f"// {k.id} {k.name}: {k.r.kind}, dirty bit {k.r.bit}."
            decls.append(emit.indent("\n".join([c] + k.adapter_decls()), 2))
        bits = []
        for k in self.kinds:
            bits.extend(k.bit_setters())
        flow_decls = [emit.indent("\n".join(k.flow_decls()), 2) for k in self.kinds if k.flow_decls()]
        flow_members = [m for k in self.kinds for m in k.flow_members()]
        entry_fwd = [f"  class {k.entry};" for k in self.kinds if isinstance(k, KeyedKind)]
        forwards = [emit.indent(k.forward(), 2) for k in self.kinds]
        entries = [k.entry_class() for k in self.kinds if isinstance(k, KeyedKind)]
        return emit.fill(
            """
            $banner$#pragma once

            #include <cstdint>

            #include <Vek/HashMap.h>
            #include <Vek/StreamAdapter.h>

            #include <Stage/AttrLog/FlowOutSupport.h>
            #include <Stage/Export.h>
            $includes$

            namespace Stage {

            // The stream adapter of one $Q$ on one attribute-log output.
            class STAGE_EXPORT $T$::VekNboAttrLogSa : public Vek::Entity::VekNboAttrLogSa {
             public:
              class VekNboAttrLogSaAdapter_;
              class FlowOut;

              VekNboAttrLogSa(Vek_BitSet flags, const Vek::Ptr<$T$>& entity, unsigned value,
                              const Vek::Ptr<Vek::NboAttrLog::Out>& out, Vek::PtrInterface* entry);
              ~VekNboAttrLogSa() override;

              // The replicated entity, null when unbound.
              Vek::Ptr<$T$> notifier() const;
              // The adapter's flow, null when it has none.
              Vek::Ptr<FlowOut> flowOut() const;
              const Vek::Ptr<VekNboAttrLogSaAdapter_>& reactorAdapter() const noexcept {
                return vekNboAttrLogSaAdapter_;
              }

              void hasNotificationActiveIs(bool b) override;
              void notifierIs(const Vek::Ptr<const Vek::PtrInterface>& p) override;
              void freeResyncState(const Vek::Ptr<Vek::NboAttrLog::FlowOut>& flow) override;
              void vekInstantiateSerialize() override;
              // The replicated entity without a reference, null when unbound.
              $T$* vekNotifierEntity() const override {
                const Vek::PtrInterface* raw = Vek::PtrInterface::NotifieeConst::notifier();
                return raw == vekNotifierRaw_ ? vekNotifier_ : vekNotifierCast(raw);
              }
              // The entity while the notifier is the one last bound, else null.
              $T$* vekNotifierBound() const noexcept {
                return Vek::PtrInterface::NotifieeConst::notifier() == vekNotifierRaw_ ? vekNotifier_ : nullptr;
              }
              $T$* vekNotifierEntity() override {
                return std::as_const(*this).VekNboAttrLogSa::vekNotifierEntity();
              }
              // The entity of another notifier than the one last bound, or null.
              static $T$* vekNotifierCast(const Vek::PtrInterface* raw);
              void doSerializeOrphan() override;
              Vek::Ptr<Vek::NboAttrLog::FlowOut> flowOutIs(const Vek::Ptr<Vek::NboAttrLog::Out>& out,
                                                           const Vek::ConnectDesc& desc, bool flag,
                                                           Vek::AttributeId start) override;
            $inboundDecls$
            $resumeDecls$
              void handleAttrTransaction(Vek::AttributeId id, AttrTransactionType type, unsigned count) override;
              // Drives the hook of id again, with the key at `key` for a collection.
              virtual void doNotification(Vek::AttributeId id, void* key);
              void syncModeIs(SyncMode mode) override;
              // Marks or unmarks the adapter and its reactor adapter for deletion.
              virtual void vekDoZombieReactors(bool b);
              void doRemountSelf(const Vek::Ptr<Vek::NboAttrLog::Out>& out) override;

              // Outbound hooks and writers, in attribute-id order.
            $decls$

             private:
              Vek::Ptr<VekNboAttrLogSaAdapter_> vekNboAttrLogSaAdapter_;
              // The notifier as the entity type, beside the notifier it was taken from.
              const Vek::PtrInterface* vekNotifierRaw_ = nullptr;
              $T$* vekNotifier_ = nullptr;
            };

            // What the adapter owes its peer on one flow.
            class STAGE_EXPORT $T$::VekNboAttrLogSa::FlowOut : public Vek::NboAttrLog::FlowOut {
             public:
            $entryFwd$
              // The dirty word: bit 0 isNondestructing, then one bit per replicated attribute
              // in id order; an owed bit, or for a keyed collection a synced bit.
              struct VekDirtyBitSet0 : AttrLog::DirtyWord {
            $bits$
              };

              FlowOut(const Vek::Ptr<Vek::NboAttrLog::Out>& out, const Vek::Ptr<Vek::Entity::VekNboAttrLogSa>& sa,
                      const Vek::ConnectDesc& desc, bool flag, Vek::AttributeId start);
              ~FlowOut() override;

              VekDirtyBitSet0& vekDirtyBitSet0() noexcept { return vekDirtyBitSet0_; }
              const VekDirtyBitSet0& vekDirtyBitSet0() const noexcept { return vekDirtyBitSet0_; }
              bool hasDirtyAttributes() const override;
            $flowDecls$

             private:
              VekDirtyBitSet0 vekDirtyBitSet0_;
            $flowMembers$
            };
            $entries$
            // The stream adapter's reactor on its entity: forwards every change to it.
            class STAGE_EXPORT $T$::VekNboAttrLogSa::VekNboAttrLogSaAdapter_ : public $T$::Notifiee {
             public:
              static Vek::Ptr<VekNboAttrLogSaAdapter_> VekNboAttrLogSaAdapter_Is(
                  const Vek::Ptr<$T$>& entity, const Vek::Ptr<VekNboAttrLogSa>& streamAdapter);
              VekNboAttrLogSaAdapter_(const Vek::Ptr<$T$>& entity, const Vek::Ptr<VekNboAttrLogSa>& streamAdapter);
              ~VekNboAttrLogSaAdapter_() override;

              Vek::Ptr<VekNboAttrLogSa> vekReactorAdapter() const { return Vek::Ptr<VekNboAttrLogSa>(vekReactorAdapter_); }
              Vek::Ptr<VekNboAttrLogSa> vekReactorAdapter() { return Vek::Ptr<VekNboAttrLogSa>(vekReactorAdapter_); }
              void vekReactorAdapterIs(const Vek::Ptr<VekNboAttrLogSa>& sa) noexcept { vekReactorAdapter_ = sa.ptr(); }

              void hasNotificationActiveIs(bool b) override;
              Vek::Ptr<Vek::PtrInterface::NotifieeConst> vekReactor() const override;
              Vek::PtrInterface::NotifieeConst* vekRawReactor() const override;
              using $T$::Notifiee::onNotificationException;
              void onNotificationException(Vek::AttributeId id) override;
              void onZeroReferences() override;
            $forwards$
              virtual void vekDoZombieReactors(bool b);

             private:
              VekNboAttrLogSa* vekReactorAdapter_;
            };

            }  // namespace Stage
            """, banner=emit.banner(SOURCE[t.unit]), T=t.name, Q=t.qualified,
            includes="\n".join(f"#include <{i}>" for i in self.includes()),
            decls="\n\n".join(decls), entryFwd="\n".join(entry_fwd),
            bits=emit.indent("\n".join(bits), 4),
            flowDecls=("\n" + "\n\n".join(flow_decls)) if flow_decls else "",
            flowMembers=emit.indent("\n".join(flow_members), 2),
            entries=("\n" + "\n".join(entries)) if entries else "",
            forwards="\n".join(forwards), inboundDecls=gen_inbound.declarations(self),
            resumeDecls=gen_resume.declarations(self))

    def source(self) -> str:
        t = self.t
        T = t.name
        sa = self.sa
        dirty_bits = ", ".join(
            f"{{{k.id}, {'true' if k.r.synced else 'false'}}}" for k in self.kinds)
        has_dirty = "\n".join(f"  if ({k.dirty_test()}) return true;" for k in self.kinds)
        dispatch = "\n".join(k.dispatch() for k in self.kinds)
        free = [k.free_resync() for k in self.kinds if k.free_resync()]
        free_body = ("  Vek::NboAttrLog::FlowOut* f = flow.ptr();\n  if (!f) return;\n"
                     "  switch (f->attrId()) {\n" + "\n".join(free) +
                     "\n    default:\n      return;\n  }\n") if free else "  (void)flow;\n"
        replay = ", ".join(str(k.id) for k in self.keyed)
        replay_call = (f"AttrLog::creationReplay(*this, {{{replay}}});" if replay
                       else "Vek::Ptr<Vek::NboAttrLog::Demuxer> d = streamDemuxer();")
        remount = "".join(
            f"  for (auto it = e->{k.name}Iterator(); it.ptr(); ++it) {{\n"
            f"    AttrLog::childAdapterDel<{k.child_sa}>(old, Vek::Ptr<{k.a.type}>(it.ptr()));\n  }}\n"
            for k in self.owned)
        remount_body = (
            "  // The children's adapters are on the output this adapter had before.\n"
            "  Vek::Ptr<Vek::NboAttrLog::Out> old = nboAttrLogOut();\n"
            "  Vek::Entity::VekNboAttrLogSa::doRemountSelf(out);\n"
            f"  Vek::Ptr<{T}> e = notifier();\n  if (!e) return;\n" + remount
            if self.owned else "  Vek::Entity::VekNboAttrLogSa::doRemountSelf(out);\n")
        serialize = "".join(f"  {k.coll}();\n" for k in self.owned)
        orphan_args = "".join(f", e->{a}()" for a in M.announced_args(t))
        members = "\n".join(k.adapter_source() for k in self.kinds if k.adapter_source())
        flows = "\n".join(k.flow_source() for k in self.kinds if k.flow_source())
        bit_sources = "".join(k.bit_source() for k in self.kinds)
        return emit.fill(
            """
            $banner$#include <Stage/AttrLog/$T$.h>

            #include "AttrLogRuntime.h"
            #include "Inbound.h"
            #include "Resync.h"

            namespace Stage {

            // Entity slots.

            Vek::Ptr<Vek::Entity::VekNboAttrLogSa> $T$::vekNboAttrLogSa(
                const Vek::Ptr<const Vek::NboAttrLog::Out>& out) const {
              return const_cast<$T$*>(this)->vekNboAttrLogSa(out);
            }

            Vek::Ptr<Vek::Entity::VekNboAttrLogSa> $T$::vekNboAttrLogSa(const Vek::Ptr<const Vek::NboAttrLog::Out>& out) {
              return AttrLog::adapterFor(this, vekReactorList(), out);
            }

            Vek::Ptr<Vek::Entity::VekNboAttrLogSa> $T$::vekNboAttrLogSaForMsgChannel(
                const Vek::Ptr<Vek::Entity::VekNboAttrLogSa>& other) const {
              return AttrLog::adapterForMsgChannel(vekReactorList(), other);
            }

            Vek::ValidPtr<Vek::Entity::VekNboAttrLogSa> $T$::vekNboAttrLogSaIs(
                std::uint32_t flags, unsigned value, const Vek::Ptr<Vek::NboAttrLog::Out>& out, Vek::PtrInterface* entry) {
              return AttrLog::adapterIs<VekNboAttrLogSa>(*this, flags, value, out, entry);
            }

            Vek::Ptr<Vek::Entity::VekNboAttrLogSa> $T$::vekNboAttrLogSaDel(const Vek::Ptr<const Vek::NboAttrLog::Out>& out) {
              return AttrLog::adapterDel(*this, out);
            }

            // Stream adapter.

            $sa$::VekNboAttrLogSa(Vek_BitSet flags, const Vek::Ptr<$T$>& entity, unsigned value,
                const Vek::Ptr<Vek::NboAttrLog::Out>& out, Vek::PtrInterface* entry)
                : Vek::Entity::VekNboAttrLogSa(flags, value, out, entry) {
              vekNboAttrLogSaAdapter_ =
                  VekNboAttrLogSaAdapter_::VekNboAttrLogSaAdapter_Is(entity, Vek::Ptr<VekNboAttrLogSa>(this));
              if (flag(0x40)) isWeakReferenceIs(true);
              vekRegisteredIs(false);
              notifierIs(entity);
              $replay$
            }

            $sa$::~VekNboAttrLogSa() {
              isWeakReferenceIs(false);
              if (vekNboAttrLogSaAdapter_) {
                vekNboAttrLogSaAdapter_->isRegisteredNotifieeIs(false);
                vekNboAttrLogSaAdapter_->notifierIs(nullptr);
                vekNboAttrLogSaAdapter_->vekReactorAdapterIs(nullptr);
                vekNboAttrLogSaAdapter_ = nullptr;
              }
            }

            Vek::Ptr<$T$> $sa$::notifier() const { return Vek::Ptr<$T$>($sa$::vekNotifierEntity()); }

            Vek::Ptr<$sa$::FlowOut> $sa$::flowOut() const { return AttrLog::typedFlow<FlowOut>(*this); }

            void $sa$::hasNotificationActiveIs(bool b) { AttrLog::adapterNotificationIs(*this, b); }

            void $sa$::notifierIs(const Vek::Ptr<const Vek::PtrInterface>& p) {
              vekNboAttrLogSaAdapter_->notifierIs(p);
              AttrLog::bindNotifier(*this, p);
              vekNotifierRaw_ = Vek::PtrInterface::NotifieeConst::notifier();
              vekNotifier_ = const_cast<$T$*>(dynamic_cast<const $T$*>(vekNotifierRaw_));
            }

            void $sa$::freeResyncState(const Vek::Ptr<Vek::NboAttrLog::FlowOut>& flow) {
            $free$}

            void $sa$::vekInstantiateSerialize() {
              Vek::StreamAdapter::vekInstantiateSerialize();
            $serialize$}

            $T$* $sa$::vekNotifierCast(const Vek::PtrInterface* raw) {
              return const_cast<$T$*>(dynamic_cast<const $T$*>(raw));
            }

            $inbound$

            $transaction$

            void $sa$::doSerializeOrphan() {
              Vek::Ptr<$T$> e = notifier();
              AttrLog::orphanAnnouncement(*this, "$Q$", e.ptr()$orphanArgs$);
            }

            Vek::Ptr<Vek::NboAttrLog::FlowOut> $sa$::flowOutIs(const Vek::Ptr<Vek::NboAttrLog::Out>& out,
                                                                const Vek::ConnectDesc& desc, bool flag,
                                                                Vek::AttributeId start) {
              return Vek::make<FlowOut>(out, Vek::Ptr<Vek::Entity::VekNboAttrLogSa>(this), desc, flag, start);
            }

            void $sa$::doNotification(Vek::AttributeId id, void* key) {
              switch (id) {
            $dispatch$
                default:
                  (void)key;
                  return;
              }
            }

            void $sa$::syncModeIs(SyncMode mode) {
              Vek::StreamAdapter::syncModeIs(mode);
              $replay$
            }

            void $sa$::vekDoZombieReactors(bool b) { AttrLog::adapterZombieIs(*this, b); }

            void $sa$::doRemountSelf(const Vek::Ptr<Vek::NboAttrLog::Out>& out) {
            $remountBody$}

            $members$

            $resume$

            // FlowOut.

            $sa$::FlowOut::FlowOut(const Vek::Ptr<Vek::NboAttrLog::Out>& out,
                                   const Vek::Ptr<Vek::Entity::VekNboAttrLogSa>& sa, const Vek::ConnectDesc& desc,
                                   bool flag, Vek::AttributeId start)
                : Vek::NboAttrLog::FlowOut(out, sa, desc, flag, start) {
              vekDirtyBitSet0_.word = AttrLog::initialDirtyWord(start, {$dirtyBits$});
            }

            $sa$::FlowOut::~FlowOut() = default;

            $bitSources$
            bool $sa$::FlowOut::hasDirtyAttributes() const {
              if (Vek::NboAttrLog::FlowOut::hasDirtyAttributes()) return true;
            $hasDirty$
              return false;
            }
            $flows$
            // Reactor adapter.

            Vek::Ptr<$sa$::VekNboAttrLogSaAdapter_> $sa$::VekNboAttrLogSaAdapter_::VekNboAttrLogSaAdapter_Is(
                const Vek::Ptr<$T$>& entity, const Vek::Ptr<VekNboAttrLogSa>& streamAdapter) {
              Vek::Ptr<VekNboAttrLogSaAdapter_> r = Vek::make<VekNboAttrLogSaAdapter_>(entity, streamAdapter);
              r->isRegisteredNotifieeIs(true);
              r->notifierIs(entity);
              r->isWeakReferenceIs(true);
              r->hasNotificationActiveIs(true);
              return r;
            }

            $sa$::VekNboAttrLogSaAdapter_::VekNboAttrLogSaAdapter_(const Vek::Ptr<$T$>&,
                                                                   const Vek::Ptr<VekNboAttrLogSa>& streamAdapter)
                : vekReactorAdapter_(streamAdapter.ptr()) {
              vek_bitSetIs(AttrLog::reactorAdapterFlags);
            }

            $sa$::VekNboAttrLogSaAdapter_::~VekNboAttrLogSaAdapter_() = default;

            void $sa$::VekNboAttrLogSaAdapter_::hasNotificationActiveIs(bool b) { AttrLog::reactorNotificationIs(*this, b); }

            Vek::Ptr<Vek::PtrInterface::NotifieeConst> $sa$::VekNboAttrLogSaAdapter_::vekReactor() const {
              return Vek::Ptr<Vek::PtrInterface::NotifieeConst>(vekReactorAdapter_);
            }

            Vek::PtrInterface::NotifieeConst* $sa$::VekNboAttrLogSaAdapter_::vekRawReactor() const { return vekReactorAdapter_; }

            void $sa$::VekNboAttrLogSaAdapter_::onNotificationException(Vek::AttributeId id) {
              if (vekReactorAdapter_) vekReactorAdapter_->Vek::Entity::VekNboAttrLogSa::onNotificationException(id);
            }

            void $sa$::VekNboAttrLogSaAdapter_::onZeroReferences() {
              if (vekReactorAdapter_) vekReactorAdapter_->Vek::Entity::VekNboAttrLogSa::onZeroReferences();
              hasNotificationActiveIs(false);
            }

            void $sa$::VekNboAttrLogSaAdapter_::vekDoZombieReactors(bool b) { AttrLog::reactorZombieIs(*this, b); }
            $forwards$

            }  // namespace Stage
            """, banner=emit.banner(SOURCE[t.unit]), T=T, sa=sa, Q=t.qualified,
            replay=replay_call, free=free_body, serialize=serialize, orphanArgs=orphan_args,
            dispatch=dispatch, remountBody=remount_body, members=members, dirtyBits=dirty_bits,
            hasDirty=has_dirty, bitSources=bit_sources, flows=("\n" + flows) if flows else "",
            inbound=gen_inbound.deserialization(self), transaction=gen_inbound.transaction(self),
            resume=gen_resume.definitions(self),
            forwards="\n".join(f for f in (k.forward_source() for k in self.kinds) if f))


def tidy(text: str) -> str:
    """One blank line at most, none after an access label or before a class's end."""
    text = re.sub(r"\n{3,}", "\n\n", text)
    text = re.sub(r"( (?:public|private):\n)\n+", r"\1", text)
    return re.sub(r"\n\n(\};)", r"\n\1", text)


def generate(model: M.Model, out: emit.Output) -> None:
    for t in model.types:
        if t.kind != "entity":
            continue
        g = TypeGen(model, t)
        out.add(f"include/Stage/AttrLog/{t.name}.h", tidy(g.header()))
        out.add(f"src/AttrLog/{t.name}.cpp", tidy(g.source()))
