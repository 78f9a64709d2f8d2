"""The inbound half of the attribute-log back-end: per entity type the stream adapter's
`handleAttrDeserialization` and `handleAttrTransaction`. Each kind's behaviour is in
attrlog/src/Inbound.h; an emitter per kind names the attribute's mutator, accessor and
hook and calls into it. generate.py calls `declarations`, `deserialization` and
`transaction` for each type."""

from __future__ import annotations

from stagegen import emit, model as M
from stagegen.names import changed_entry

# The deletion record carries the key of every keyed kind but the queue's index.
VALUE_TYPES = {"bool": "bool", "double": "double"}


def enum_convert(enum: str) -> str:
    """The conversion function of an enum from its number: Stage::X::E -> Stage::X::EInstance."""
    return f"{enum}Instance"


def _case(ids: list[int], body: str) -> list[tuple[list[int], str]]:
    """A case of the record's handler: its ids and its body, which reads the Record r."""
    return [(ids, body)]


def _cases(cases: list[tuple[list[int], str]], offset: int = 0) -> str:
    """The labels and bodies of cases; with an offset the labels are id - offset."""
    out = []
    for ids, body in cases:
        labels = "\n".join(f"    case {i} - {offset}:" if offset else f"    case {i}:" for i in ids)
        out.append(f"{labels} {{\n      auto&& r = AttrLog::record(src);\n{emit.indent(body, 6)}\n"
                   f"      return true;\n    }}")
    return "\n".join(out)


def _dense(cases: list[tuple[list[int], str]]) -> list[tuple[list[int], str]]:
    """The cases of the attributes' own ids, above the framework's."""
    return [c for c in cases if all(i >= M.FIRST_ENTITY_ATTR_ID for i in c[0])]


def _switches(cases: list[tuple[list[int], str]]) -> str:
    """The switch of the record's id: the attributes' own ids (above the framework's) by
    their offset from the first, in one table; the rest after them."""
    dense = _dense(cases)
    rest = [c for c in cases if c not in dense]
    out = ""
    if dense:
        lo = min(i for ids, _ in dense for i in ids)
        out = (f"switch (static_cast<unsigned>(src.id) - {lo}u) {{\n{_cases(dense, lo)}\n"
               f"    default:\n      break;\n  }}\n  ")
    return out + f"switch (src.id) {{\n{_cases(rest)}\n    default:\n      return false;\n  }}"


def _scalar(k) -> list:
    r, a = k.r, k.a
    if a is None:
        return _case([k.id], f"AttrLog::scalar<bool>(\n"
                             f"    r, [&](bool v) {{ e->isNondestructingIs(v); }}, [&] {{ {k.hook}(); }});")
    if r.kind == "enum":
        return _case([k.id], f"AttrLog::enumScalar<{a.type}>(\n"
                             f"    r, [](std::uint32_t n) {{ return {enum_convert(a.type)}(n); }},\n"
                             f"    [&]({a.type} v) {{ e->{k.name}Is(v); }}, [&] {{ {k.hook}(); }});")
    t = a.type if r.kind == "metadata" else VALUE_TYPES[r.kind]
    return _case([k.id], f"AttrLog::scalar<{t}>(\n"
                         f"    r, [&](const {t}& v) {{ e->{k.name}Is(v); }}, [&] {{ {k.hook}(); }});")


def _reference(k) -> list:
    t = k.a.type
    return _case([k.id], f"AttrLog::reference<{t}>(\n"
                         f"    r, [&](const Vek::Ptr<{t}>& v) {{ e->{k.name}Is(v); }}, [&] {{ {k.hook}(); }});")


def _text(k) -> list:
    return _case([k.id], f"AttrLog::chunkedText(\n"
                         f"    r, [&](const Vek::String8& v) {{ e->{k.name}Is(v); }},\n"
                         f"    [&] {{ reactorAdapter()->{k.hook}(); }});")


def _deletion(k, key: str, param: str = "", arg: str = "key") -> list:
    param = param or f"const {key}& key"
    return _case([-k.id], f"AttrLog::deletion<{key}>(\n"
                          f"    r, [&]({param}) {{ e->{k.name}Del({arg}); }},\n"
                          f"    [&]({param}) {{ {k.hook}({arg}); }});")


def _keyed_entries(k, param: str, arg: str, value: str, find: str = "", v_arg: str = "v") -> list:
    """An entry and its deletion, the key taken as `param` and passed on as `arg`; `find`
    looks the entry up (the map's lookup by default); the value goes on as `v_arg`."""
    key, v = k.a.key, k.a.type
    find = find or f"{k.name}()[{arg}]"
    if key == "Vek::String8":
        # The key is looked up in the message bytes first.
        head = (f"AttrLog::stringKeyedEntry<{v}>(\n"
                f"    r, [&]({param}, {value} v) {{ e->{k.name}Is({arg}, {v_arg}); }},\n"
                f"    [&](std::string_view bytes, auto& found) __attribute__((always_inline)) {{\n"
                f"      return e->{changed_entry(k.name)}Key(bytes, found);\n"
                f"    }},\n"
                f"    [&] {{ return e->{k.name}().modifications(); }},\n")
    else:
        head = (f"AttrLog::keyedEntry<{key}, {v}>(\n"
                f"    r, [&]({param}, {value} v) {{ e->{k.name}Is({arg}, {v_arg}); }},\n")
    entry = _case([k.id], head + f"    [&]({param}) {{ return e->{find}; }},\n"
                                 f"    [&]({param}) {{ {k.hook}({arg}); }});")
    return entry + _deletion(k, key, param, arg)


def _value_collection(k) -> list:
    return _keyed_entries(k, f"const {k.a.key}& key", "key", k.a.type,
                          find=f"{changed_entry(k.name)}(key)")


def _queue(k) -> list:
    return _keyed_entries(k, "unsigned int index", "index", f"{k.a.type}&&", v_arg="std::move(v)")


def _key_of(k) -> str:
    attr = k.a.keyAttr
    return f"{attr}()"


def _ref_collection(k) -> list:
    t, key = k.a.type, k.a.key
    entry = _case([k.id], f"AttrLog::referenceEntry<{t}>(\n"
                          f"    r, [](const {t}& t) {{ return {key}(t.{_key_of(k)}); }},\n"
                          f"    [&](const Vek::Ptr<{t}>& t) {{ e->{k.name}Is(t); }},\n"
                          f"    [&](const {key}& key) {{ return e->{k.name}()[key]; }},\n"
                          f"    [&](const {key}& key) {{ {k.hook}(key); }});")
    return entry + _deletion(k, key)


def _owned_collection(k) -> list:
    child = k.gen.model.type(k.a.type)
    args = M.announced_args(child)
    reads = "const Vek::Name name = AttrLog::read<Vek::Name>(r.in);\n" + "".join(
        f"const Vek::String8 {a} = AttrLog::read<Vek::String8>(r.in);\n" for a in args)
    create_args = ", ".join(["name"] + args)
    body = (reads + f"AttrLog::childAnnouncement<{k.child_sa}>(\n"
                    f"    r, [&] {{ return Vek::Ptr<{k.a.type}>(e->{k.name}Is({create_args})); }},\n"
                    f"    [&] {{ return e->{k.name}(name); }}, [&] {{ e->{k.name}Del(name); }}, [&] {{ {k.hook}(name); }});")
    return _case([k.id], body) + _deletion(k, "Vek::Name")


EMITTERS = {
    "bool": _scalar, "double": _scalar, "enum": _scalar, "metadata": _scalar,
    "reference": _reference, "text": _text, "valueCollection": _value_collection,
    "refCollection": _ref_collection, "ownedCollection": _owned_collection, "queue": _queue,
}


def declarations(gen) -> str:
    """The inbound members of the type's stream adapter."""
    return ("  void handleAttrDeserialization(Vek::AttributeId id, DeserializationOptions options,\n"
            "                                 unsigned size, const Vek::Ptr<Vek::NboAttrLog::In>& in) override;\n"
            "  void handleAttrRecord(Vek::NboAttrLog::In& in, Vek::AttributeId id, unsigned size) override;\n"
            "  // The case of the record's id: src is an AttrLog::Record or an AttrLog::Dispatched.\n"
            "  template <class Source>\n"
            "  bool vekHandleRecord(Source& src);")


def bundle_ids(gen) -> list[int]:
    """The ids a bundle may name: the type's owned collections."""
    return [k.id for k in gen.owned]


def _own_ids(cases: list[tuple[list[int], str]], sa: str) -> str:
    """handleAttrRecord's step for the attributes' own ids: each to a function of its own,
    through a table of them when the ids have no gaps, else a switch."""
    ids = sorted(i for c in _dense(cases) for i in c[0])
    if not ids:
        return ""
    lo = ids[0]
    if ids == list(range(lo, lo + len(ids))):
        entries = "\n".join(f"    &AttrLog::dispatchedOf<{i}, {sa}>," for i in ids)
        return emit.indent(
            f"static constexpr void (*const own[])(\n"
            f"    {sa}&, Vek::NboAttrLog::In&, Vek::AttributeId, unsigned) = {{\n{entries}\n}};\n"
            f"if (const unsigned i = static_cast<unsigned>(id) - {lo}u; i < {len(ids)}u)\n"
            f"  return own[i](*this, in, id, size);\n", 2)
    labels = "\n".join(f"  case {i} - {lo}:\n    return AttrLog::dispatchedOf<{i}>(*this, in, id, size);"
                       for i in ids)
    return emit.indent(f"switch (static_cast<unsigned>(id) - {lo}u) {{\n{labels}\n  default:\n"
                       f"    break;\n}}\n", 2)


def deserialization(gen) -> str:
    kinds = [c for k in gen.kinds for c in EMITTERS[k.r.kind](k)]
    cases = _switches(kinds)
    scanned = ", ".join(str(i) for i in bundle_ids(gen))
    return emit.fill(
        """
        template <class Source>
        [[gnu::always_inline]] inline bool $sa$::vekHandleRecord(Source& src) {
          const AttrLog::EntityHold hold(src);
          $T$* const e = static_cast<$T$*>(src.entity);
          $cases$
        }

        void $sa$::handleAttrDeserialization(
            Vek::AttributeId id, DeserializationOptions options, unsigned size,
            const Vek::Ptr<Vek::NboAttrLog::In>& in) {
          AttrLog::deserialize(*this, id, options, size, in, {$scanned$},
                               [this](AttrLog::Record& r) __attribute__((always_inline)) {
                                 return vekHandleRecord(r);
                               });
        }

        void $sa$::handleAttrRecord(Vek::NboAttrLog::In& in, Vek::AttributeId id, unsigned size) {
          const auto handle = [this](const auto& d) __attribute__((always_inline)) {
            return vekHandleRecord(d);
          };
        $own$  AttrLog::dispatched(*this, in, id, size, {$scanned$}, handle);
        }
        """, sa=gen.sa, T=gen.t.name, scanned=scanned, cases=cases, own=_own_ids(kinds, gen.sa))


def _sweep(k) -> str:
    it = f"[&] {{ return e->{k.name}Iterator(); }}"
    counter = f"[&] {{ return e->{k.name}().modifications(); }}"
    if k.r.kind == "ownedCollection":
        return (f"AttrLog::sweepChildren<{k.child_sa}>(\n"
                f"    *this, type, {it},\n    {counter},\n"
                f"    [&]({k.a.type}& c) {{ e->{k.name}Del(c.name()); }});")
    entry = f"{k.gen.t.name}::Vek{k.Name}"
    key = "x.index()" if k.r.kind == "queue" else "x.fwkKey()"
    return (f"AttrLog::sweepEntries(\n"
            f"    *this, type, {it},\n    {counter},\n"
            f"    [&]({entry}& x) {{ e->{k.name}Del({key}); }});")


def transaction(gen) -> str:
    keyed = [k for k in gen.kinds if k.r.replayed]
    texts = [k for k in gen.kinds if k.r.kind == "text"]
    base = "  Vek::Entity::VekNboAttrLogSa::handleAttrTransaction(id, type, count);\n"
    if not keyed and not texts:
        # Nothing of the type is received in transactions: no FlowIn step.
        body = base
    else:
        cases = []
        for k in keyed:
            cases.append(f"    case {k.id}:\n      if (e) {{\n"
                         + emit.indent(_sweep(k), 8) + "\n      }\n      break;")
        if texts:
            labels = "\n".join(f"    case {k.id}:" for k in texts)
            cases.append(f"{labels}\n      if (!AttrLog::textTransaction(*this, id, type)) return;\n      break;")
        entity = f"  Vek::Ptr<{gen.t.name}> e = notifier();\n" if keyed else ""
        body = ("  AttrLog::transactionFlowIn(*this, id, type);\n" + entity +
                "  switch (id) {\n" + "\n".join(cases) + "\n    default:\n      break;\n  }\n" + base)
    return (f"void {gen.sa}::handleAttrTransaction(Vek::AttributeId id, AttrTransactionType type,\n"
            f"    unsigned count) {{\n"
            + body + "}")
