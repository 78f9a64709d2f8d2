"""The outbound resume of the attribute-log back-end: per entity type the whole-collection
pass of each keyed collection and of the log queue, and `handleAttrFlowOut` over the
type's resumable attributes. The behaviour is in attrlog/src/Resync.h; this names the
members and lists the steps. generate.py calls `declarations` and `definitions`."""

from __future__ import annotations

from stagegen import emit

# How the resume treats each wire kind.
STEP_KINDS = {
    "bool": "scalar", "double": "scalar", "enum": "scalar", "metadata": "scalar",
    "reference": "scalar", "text": "text", "valueCollection": "collection",
    "refCollection": "collection", "ownedCollection": "collection", "queue": "queue",
}


def _pass(k) -> str:
    return f"vekHandle{k.Name}SerializeColl"


def _passed(gen) -> list:
    return [k for k in gen.kinds if STEP_KINDS[k.r.kind] in ("collection", "queue")]


def declarations(gen) -> str:
    lines = ["  Vek::AttributeId handleAttrFlowOut(Vek::AttributeId from) override;"]
    for k in _passed(gen):
        lines.append(f"  // {k.id} {k.name}: the whole-collection pass; true when nothing more is owed now.")
        lines.append(f"  bool {_pass(k)}();")
    return "\n".join(lines)


def _hand_over(k) -> tuple[str, str]:
    """The single-entry serializer's calls for an entry and for a deleted key."""
    kind = k.r.kind
    if kind == "valueCollection":
        absent = "0" if k.a.type == "unsigned int" else "false"
        return (f"{k.sing}(x.fwkKey(), x.value(), false)", f"{k.sing}(key, {absent}, true)")
    if kind == "refCollection":
        return f"{k.sing}(x.fwkKey(), x.target())", f"{k.sing}(key, nullptr)"
    child = k.a.type
    return (f"{k.sing}(x.name(), Vek::Ptr<{child}>(const_cast<{child}*>(&x)))",
            f"{k.sing}(key, nullptr)")


def _collection(gen, k) -> str:
    entry, deleted = _hand_over(k)
    getter = k.bit_setter[:-2]
    return emit.fill(
        """
        bool $sa$::$fn$() {
          Vek::Ptr<$T$> e = notifier();
          return AttrLog::collectionPass<FlowOut>(
              *this, $id$, $handle$, e ? &e->$name$() : nullptr,
              AttrLog::CollectionOps{
                  [this](const auto& x) { $entry$; },
                  [this]($kp$ key) { $deleted$; },
                  [](FlowOut& f) -> const FlowOut::$map$& { return f.vekIs$N$Dirty(); },
                  [](FlowOut& f) { return f.vekDirtyBitSet0().$getter$(); },
                  [](FlowOut& f) { f.vekDirtyBitSet0().$setter$(true); }});
        }
        """, sa=gen.sa, T=gen.t.name, id=k.id, handle=k.handle, name=k.name,
        entry=entry, deleted=deleted, kp=f"const {k.key}&", map=k.map_type, N=k.Name,
        getter=getter, setter=k.bit_setter, fn=_pass(k))


def _queue(gen, k) -> str:
    return emit.fill(
        """
        bool $sa$::$fn$() {
          Vek::Ptr<$T$> e = notifier();
          return AttrLog::queuePass<FlowOut>(*this, $id$, $handle$, e ? &e->$name$() : nullptr,
                                             [this](const auto& x) { $sing$(x.index(), x.value(), false); });
        }
        """, sa=gen.sa, T=gen.t.name, id=k.id, handle=k.handle, name=k.name, sing=k.sing, fn=_pass(k))


def _step(gen, k) -> str:
    kind = STEP_KINDS[k.r.kind]
    cls = gen.sa_name
    hook = f"&{cls}::{k.hook}" if kind == "scalar" else "nullptr"
    if kind == "text":
        run = f"&{cls}::{k.writer}"
    elif kind == "scalar":
        run = "nullptr"
    else:
        run = f"&{cls}::{_pass(k)}"
    return f"    {{{k.id}, AttrLog::StepKind::{kind}, 0x{1 << k.r.bit:x}u, {hook}, {run}}},  // {k.name}"


def definitions(gen) -> str:
    parts = []
    for k in _passed(gen):
        parts.append(_queue(gen, k) if k.r.kind == "queue" else _collection(gen, k))
    steps = "\n".join(_step(gen, k) for k in gen.kinds)
    parts.append(emit.fill(
        """
        Vek::AttributeId $sa$::handleAttrFlowOut(Vek::AttributeId from) {
          // The resumable attributes in resume order.
          static const AttrLog::ResumeStep<VekNboAttrLogSa> steps[] = {
        $steps$
          };
          return AttrLog::flowOutResume<VekNboAttrLogSa, FlowOut>(*this, from, steps);
        }
        """, sa=gen.sa, steps=steps))
    return "\n".join(parts)
