"""Model back-end: the entity, value and enum classes with their reactor bases.

For every top-level type one header `Stage/Model/<Type>.h` and one source
`src/Model/<Type>.cpp`; types nested in an entity (its enums, a value type) go into the
entity's pair. Each unit also gets its chief header `Stage/<Unit>.h`. The behaviour of each
attribute kind lives in C++ (vek/include/Vek/Mutator.h, HashMap.h, LinkQueue.h and
model/include/Stage/detail/); the code written here names the members and calls into it.
"""

from __future__ import annotations

from stagegen import emit, names
from stagegen.model import Attr, Model, Type

# ---------------------------------------------------------------------------------------
# C++ spellings of model types


class Cpp:
    """C++ spellings of the model's value types, keys and defaults."""

    def __init__(self, model: Model):
        self.model = model

    def is_enum(self, t: str) -> bool:
        return self.model.has_type(t) and self.model.type(t).kind == "enum"

    def is_entity(self, t: str) -> bool:
        return t == "Vek::Dir" or (self.model.has_type(t) and self.model.type(t).kind == "entity")

    def stored(self, a: Attr) -> str:
        """The type of an attribute's member."""
        if a.kind == "entityRef":
            return f"Vek::Ptr<{a.type}>"
        return a.type

    def param(self, a: Attr) -> str:
        """The parameter type of a scalar or reference mutator."""
        if a.kind == "entityRef":
            return f"const Vek::Ptr<{a.type}>&"
        if a.type in ("double", "Vek::Seconds"):
            return f"const {a.type}&"
        return a.type

    def key_param(self, key: str) -> str:
        if self.model.has_type(key) and self.model.type(key).kind == "value":
            return f"const {key}&"
        return key

    def value_param(self, t: str) -> str:
        if self.model.has_type(t) and self.model.type(t).kind == "value":
            return f"const {t}&"
        return t

    def literal(self, type_: str, value: object) -> str:
        """A C++ expression of a declared default or constant."""
        if self.is_enum(type_):
            enum = self.model.type(type_)
            scope = enum.qualified.rsplit("::", 1)[0]
            return f"{scope}::{value}"
        if type_ == "bool":
            return "true" if value else "false"
        if type_ in ("double", "Vek::Seconds"):
            text = repr(float(value))
            return text if ("." in text or "e" in text) else text + ".0"
        if type_ == "unsigned int":
            return f"0x{int(value):X}u" if int(value) >= 0x10000 else f"{int(value)}u"
        if type_ in ("Vek::String8", "Vek::Name"):
            return f"{type_}({emit.cpp_string(str(value))})"
        raise ValueError(f"no literal form for {type_}")

    def default_init(self, a: Attr) -> str | None:
        """The member initialiser of a scalar default, or None for the type's own default."""
        if a.default is None:
            return None
        if a.type in ("Vek::String8", "Vek::Name") and a.default == "":
            return None
        return self.literal(a.type, a.default)


def header_path(t: Type) -> str:
    return f"Stage/Model/{t.name}.h"


def top_level(model: Model, qualified: str) -> Type | None:
    """The top-level type whose files define a model type (its scope, if nested)."""
    if not model.has_type(qualified):
        return None
    t = model.type(qualified)
    return model.type(f"Stage::{t.scope}") if t.scope else t


# ---------------------------------------------------------------------------------------
# Enums


def enum_block(model: Model, enum: Type) -> str:
    """The enum inside its scope's class, with its conversions."""
    lines = "\n".join(f"  {e.name} = {e.value}," for e in enum.enumerators)
    return emit.fill(
        """
        // Enum $name$ (32-bit; values outside the enumerators are stored as they are).
        enum $name$ : std::uint32_t {
        $lines$
        };
        // The enumerator of a number; Vek::RangeException "$scoped$" otherwise.
        static $name$ $instance$(std::uint32_t value);
        // The enumerator of its exact name; Vek::RangeException "$name$" otherwise.
        static $name$ $instance$(const Vek::String8& text);
        // The enum's descriptor.
        static Vek::VekType* _fwkType_$name$();
        // The enum's generic wrapper, internal to the library.
        class STAGE_INTERNAL $name$_GenericIf_;
        """,
        name=enum.name,
        lines=lines,
        scoped=f"{enum.scope}::{enum.name}",
        instance=names.enum_instance(enum.name),
    )


def enum_source(model: Model, enum: Type) -> str:
    scope = f"{enum.scope}"
    cases = "\n".join(
        f"    case {e.value}:\n      return {e.name};" for e in enum.enumerators
    )
    by_name = "\n".join(
        f'  if (text == "{e.name}") return {e.name};' for e in enum.enumerators
    )
    return emit.fill(
        """
        $scope$::$name$ $scope$::$instance$(std::uint32_t value) {
          switch (value) {
        $cases$
            default:
              throw Vek::RangeException("$scope$::$name$");
          }
        }

        $scope$::$name$ $scope$::$instance$(const Vek::String8& text) {
        $by_name$
          throw Vek::RangeException("$name$");
        }
        """,
        scope=scope,
        name=enum.name,
        instance=names.enum_instance(enum.name),
        cases=cases,
        by_name=by_name,
    )


# ---------------------------------------------------------------------------------------
# Value types


def value_fields(t: Type) -> list[Attr]:
    return [a for a in t.attrs if a.kind == "field"]


def value_block(model: Model, cpp: Cpp, t: Type, nested: bool) -> str:
    fields = value_fields(t)
    constants = [a for a in t.attrs if a.kind == "constant"]
    computed = [a for a in t.attrs if a.kind == "computed"]
    decl = []
    if t.attrIds:
        ids = "\n".join(
            f"static constexpr Vek::AttributeId {names.attr_id_constant(a.name)} = {a.id};"
            for a in t.attrs
        )
        decl.append("// Attribute ids.\n" + ids)
    if t.textForm:
        decl.append(
            "// Reads the text form at cur (RangeException when malformed); cur ends after it.\n"
            f"{t.name}(Vek::TextIter& cur, const Vek::TextIter& end);"
        )
    decl.append(
        "// Reads the fields from an attribute-log input, in declaration order.\n"
        f"{t.name}(Vek::NboAttrLog::In* in, Vek::StreamBogon);"
    )
    if fields:
        params = ", ".join(f"{cpp.value_param(a.type)} {a.name}" for a in fields)
        inits = ", ".join(
            f"{names.member(a.name)}({f'std::move({a.name})' if a.type in names.COUNTED_FIELDS else a.name})"
            for a in fields
        )
        decl.insert(len(decl) - (2 if t.textForm else 1),
                    f"{t.name}() = default;\n{t.name}({params})\n    : {inits} {{}}")
    else:
        decl.insert(len(decl) - 2, f"{t.name}() = default;")
    for a in fields:
        counted = a.type in names.COUNTED_FIELDS
        decl.append(
            emit.fill(
                """
                $type$ $name$() const { return $member$; }
                void $mutator$($param$ v) { $member$ = $v$; }
                """,
                type=a.type,
                name=a.name,
                member=names.member(a.name),
                mutator=names.mutator(a.name),
                param=cpp.value_param(a.type) if a.type != "double" else "double",
                v="std::move(v)" if counted else "v",
            )
            + (
                f"// The field itself, for the attribute log's writers.\n"
                f"const {a.type}& {names.counted_field_ref(a.name)}() const noexcept {{ return {names.member(a.name)}; }}\n"
                if counted
                else ""
            )
        )
    for a in computed:
        args = ", ".join(names.member(f.name) for f in fields)
        decl.append(
            f"// Computed from the fields.\n{a.type} {a.name}() const {{ "
            f"return detail::{names.lower_first(t.name)}{names.cap(a.name)}({args}); }}"
        )
    for a in constants:
        decl.append(
            f"static {a.type} {a.name}() {{ return {cpp.literal(a.type, a.value)}; }}"
        )
    if not nested:
        decl.append(
            "// The type's descriptor, created on first use and never destroyed.\n"
            "class STAGE_INTERNAL _Type;\n"
            "static Vek::VekType* _fwkType();\n"
            "const Vek::VekType* fwkType() const;"
        )
        decl.append("// The generic wrapper, internal to the library.\nclass STAGE_INTERNAL GenericIf_;")
    if fields:
        eq = " &&\n         ".join(
            f"a.{names.member(f.name)} == b.{names.member(f.name)}" for f in fields
        )
        decl.append(
            f"friend bool operator==(const {t.name}& a, const {t.name}& b) {{\n"
            f"  return {eq};\n}}"
        )
    else:
        decl.append(f"friend bool operator==(const {t.name}&, const {t.name}&) {{ return true; }}")
    decl[-1] += (
        f"\nfriend bool operator!=(const {t.name}& a, const {t.name}& b) {{ return !(a == b); }}"
    )
    if computed:  # an ordered key type: lexicographic over the fields
        decl.append(ordering_block(t, fields))
    members = "\n".join(
        f"{a.type} {names.member(a.name)}"
        + (f" = {cpp.literal(a.type, a.default)}" if a.default not in (None, "") else "")
        + ";"
        for a in fields
    )
    body = emit.indent(emit.join_blocks(decl), 2)
    if members:
        body += "\n private:\n" + emit.indent(members, 2) + "\n"
    export = "" if nested else "STAGE_EXPORT "
    return (
        f"// Value type {t.qualified}.\n"
        f"class {export}{t.name} {{\n public:\n{body}}};\n"
    )


def value_text_decls(t: Type) -> str:
    if not t.textForm:
        return ""
    return emit.fill(
        """
        // The text form of a $name$.
        STAGE_EXPORT Vek::String8 valueToStrep(const $name$& v);
        STAGE_EXPORT std::ostream& operator<<(std::ostream& os, const $name$& v);
        """,
        name=t.name,
    )


def value_source(model: Model, cpp: Cpp, t: Type) -> str:
    fields = value_fields(t)
    if fields:
        parts = []
        for i, f in enumerate(fields):
            lead = f"Value('{t.qualified}', ** {{" if i == 0 else ", "
            parts.append(emit.cpp_string(f"{lead}'{f.name}': "))
            parts.append(f"Vek::valueToStrep(v.{f.name}()).view()")
        parts.append('"})"')
        strep = "Vek::concat({" + ",\n                      ".join(parts) + "})"
    else:
        strep = "Vek::String8()"
    readers = "".join(
        emit.fill(
            """
              if (name == "$name$") {
                $member$ = Vek::readField<$type$>(cur, end, "$name$");
                return true;
              }
            """,
            name=f.name,
            member=names.member(f.name),
            type=cpp_field_type(f),
        )
        for f in fields
    )
    param = "const Vek::String8& name" if fields else "const Vek::String8&"
    capture = "&" if fields else ""
    return emit.fill(
        """
        $name$::$name$(Vek::TextIter& cur, const Vek::TextIter& end) {
          auto readField = [$capture$]($param$) {
        $readers$    return false;
          };
          Vek::parseValueText(cur, end, $literal$, "$name$", readField);
        }

        Vek::String8 valueToStrep(const $name$&$arg$) {
          return $strep$;
        }

        std::ostream& operator<<(std::ostream& os, const $name$& v) { return os << valueToStrep(v); }
        """,
        name=t.name,
        capture=capture,
        param=param,
        readers=emit.indent(readers, 4),
        literal=emit.cpp_string(f" '{t.qualified}'"),
        arg=" v" if fields else "",
        strep=strep,
    )


STREAM_READERS = {
    "double": "nextSeconds",
    "Vek::Seconds": "nextSeconds",
    "Vek::String8": "nextString",
    "unsigned int": "nextU32",
    "bool": "nextbool",
}


def value_stream_decls(t: Type) -> str:
    what = ("the fields of a $name$ to the current message, in declaration order"
            if value_fields(t) else "nothing: a $name$ has no replicated content")
    return emit.fill(
        """
        // Appends $what$.
        STAGE_EXPORT const Vek::Ptr<Vek::NboAttrLog::Out>& operator<<(
            const Vek::Ptr<Vek::NboAttrLog::Out>& out, const $q$& v);
        """,
        what=what.replace("$name$", t.name),
        q=t.qualified.split("::", 1)[1],
    )


def value_stream_source(t: Type) -> str:
    fields = value_fields(t)
    q = t.qualified.split("::", 1)[1]
    if fields:
        inits = ",\n      ".join(
            f"{names.member(f.name)}(in->{STREAM_READERS[f.type]}())" for f in fields
        )
        ctor = f"{q}::{t.name}(Vek::NboAttrLog::In* in, Vek::StreamBogon)\n    : {inits} {{}}"
        chain = " << ".join(f"v.{f.name}()" for f in fields)
        writer = emit.fill(
            """
            const Vek::Ptr<Vek::NboAttrLog::Out>& operator<<(const Vek::Ptr<Vek::NboAttrLog::Out>& out,
                                                          const $q$& v) {
              return out << $chain$;
            }
            """,
            q=q,
            chain=chain,
        )
        return ctor + "\n\n" + writer
    return (f"{q}::{t.name}(Vek::NboAttrLog::In*, Vek::StreamBogon) {{}}\n\n"
            f"const Vek::Ptr<Vek::NboAttrLog::Out>& operator<<(const Vek::Ptr<Vek::NboAttrLog::Out>& out,\n"
            f"                                              const {q}&) {{\n  return out;\n}}\n")


def cpp_field_type(f: Attr) -> str:
    return "double" if f.type == "Vek::Seconds" else f.type


def enum_text_decls(enum: Type) -> str:
    q = f"{enum.scope}::{enum.name}"
    return emit.fill(
        """
        // The text of a $q$: its enumerator's name, else "$scoped$(<value>)".
        STAGE_EXPORT Vek::String8 stringValue($q$ v);
        // stringValue in single quotes.
        STAGE_EXPORT Vek::String8 valueToStrep($q$ v);
        STAGE_EXPORT std::ostream& operator<<(std::ostream& os, $q$ v);
        // Reads one enumerator name; RangeException "$name$" for any other token.
        STAGE_EXPORT $q$ sequenceToValue(Vek::TextIter& cur, const Vek::TextIter& end, $q$*);
        """,
        q=q,
        name=enum.name,
        scoped=f"{enum.scope}::{enum.name}",
    )


def enum_text_source(enum: Type) -> str:
    q = f"{enum.scope}::{enum.name}"
    scope = f"{enum.scope}"
    cases = "\n".join(
        f'    case {scope}::{e.name}:\n      return Vek::String8("{e.name}");' for e in enum.enumerators
    )
    return emit.fill(
        """
        Vek::String8 stringValue($q$ v) {
          switch (v) {
        $cases$
            default:
              return Vek::format("$scoped$(%d)", static_cast<int>(v));
          }
        }

        Vek::String8 valueToStrep($q$ v) {
          return Vek::concat({"'", stringValue(v).view(), "'"});
        }

        std::ostream& operator<<(std::ostream& os, $q$ v) { return os << stringValue(v); }

        $q$ sequenceToValue(Vek::TextIter& cur, const Vek::TextIter& end, $q$*) {
          const auto token = Vek::sequenceToValue(cur, end, static_cast<Vek::String8*>(nullptr));
          return $scope$::$instance$(token);
        }
        """,
        q=q,
        scope=scope,
        cases=cases,
        scoped=f"{enum.scope}::{enum.name}",
        instance=names.enum_instance(enum.name),
    )


def map_hash_block(model: Model, t: Type) -> str:
    """The key hash of a value type that keys a collection: its hash (the map hash is its
    bit reversal)."""
    if not any(a.key == t.qualified for x in model.types for a in x.attrs):
        return ""
    return emit.fill(
        """
        // The key hash of a $name$ key; its bit reversal is the map hash.
        inline std::uint32_t vekKeyHash(const $name$& key) noexcept { return key.hash(); }
        """,
        name=t.name,
    )


def ordering_block(t: Type, fields: list[Attr]) -> str:
    terms = []
    for i, f in enumerate(fields):
        m = names.member(f.name)
        prefix = " && ".join(f"a.{names.member(g.name)} == b.{names.member(g.name)}" for g in fields[:i])
        terms.append(f"({prefix} && a.{m} < b.{m})" if prefix else f"a.{m} < b.{m}")
    less = " ||\n         ".join(terms)
    return emit.fill(
        """
        // Lexicographic over the fields; the other relations derive from < alone.
        friend bool operator<(const $name$& a, const $name$& b) {
          return $less$;
        }
        friend bool operator<=(const $name$& a, const $name$& b) { return !(b < a); }
        friend bool operator>(const $name$& a, const $name$& b) { return !(a <= b); }
        friend bool operator>=(const $name$& a, const $name$& b) { return !(a < b); }
        """,
        name=t.name,
        less=less,
    )


# ---------------------------------------------------------------------------------------
# Entities


class Entity:
    """The pieces of one entity class."""

    def __init__(self, model: Model, cpp: Cpp, t: Type):
        self.model = model
        self.cpp = cpp
        self.t = t
        self.owned = t.qualified in model.owned_types()
        self.nested = [n for n in model.types if n.scope == t.name]

    # -- declarations ---------------------------------------------------------------

    def ctor_params(self) -> str:
        name_attr = self.t.name_attr
        params = [f"Vek::Name {name_attr.name if name_attr else 'name'}"]
        params += [f"{a.type} {a.name}" for a in self.t.ctor_args]
        return ", ".join(params)

    def id_constants(self) -> str:
        return "// Attribute ids.\n" + "\n".join(
            f"static constexpr Vek::AttributeId {names.attr_id_constant(a.name)} = {a.id};"
            for a in self.t.attrs
        )

    def accessor_block(self, a: Attr) -> str:
        member = names.member(a.name)
        if a.kind == "name":
            return f"// {a.id} {a.name}: the entity's name.\nVek::Name {a.name}() const {{ return name(); }}"
        if a.kind in ("ctorArg", "derived"):
            return (
                f"// {a.id} {a.name}: {'constructor argument' if a.kind == 'ctorArg' else 'derived'}, read-only.\n"
                f"{a.type} {a.name}() const {{ return {member}; }}"
            )
        if a.kind == "valueCollection":
            return self.value_collection_decl(a)
        if a.kind == "ownedCollection":
            return self.owned_collection_decl(a)
        if a.kind == "refCollection":
            return self.ref_collection_decl(a)
        if a.kind == "queue":
            return self.queue_decl(a)
        if a.kind == "queueMetadata":
            return self.queue_metadata_decl(a)
        if a.kind in ("scalar", "entityRef"):
            kind = "scalar" if a.kind == "scalar" else "entity reference"
            # A text goes to the attribute log in chunks, up to the channel's limit: a
            # longer one is refused here, so that the entity never holds what its
            # connections cannot carry.
            chunked = a.kind == "scalar" and a.type == "Vek::String8"
            limit_doc = ("\n// A text longer than Vek::NboAttrLog::maxTextSize throws "
                         "Vek::RangeException." if chunked else "")
            check = (f'Vek::NboAttrLog::textSizeCheck(v.size(), "{self.t.qualified}::{a.name}");\n  '
                     if chunked else "")
            return emit.fill(
                """
                // $id$ $name$: $kind$, $type$.$limit_doc$
                $stored$ $name$() const { return $member$; }
                void $mutator$($param$ v) {
                  $check$Vek::detail::scalarIs($member$, $arg$, reactors_,
                                        [this] { $notify$(); });
                }
                // The notification pass of a change of $name$.
                void $notify$() const;
                """,
                id=a.id,
                name=a.name,
                kind=kind,
                type=a.type,
                stored=self.cpp.stored(a),
                member=member,
                mutator=names.mutator(a.name),
                param=self.cpp.param(a),
                arg=self.scalar_arg(a),
                notify=names.notifier(a.name),
                limit_doc=limit_doc,
                check=check,
            )
        return ""

    def member_names(self, a: Attr) -> dict[str, str]:
        """The names of an attribute's members, bound in the templates of every kind."""
        return {
            "cls": self.t.name,
            "name": a.name,
            "member": names.member(a.name),
            "alias": self.queue_alias(a) if a.kind == "queue" else self.map_alias(a),
            "ident": names.attr_id_constant(a.name),
            "hook": names.hook(a.name),
            "set": names.mutator(a.name),
            "create": names.raw_creator(a.name),
            "del": names.deleter(a.name),
            "delAll": names.delete_all(a.name),
            "notify": names.notifier(a.name),
            "entry": names.entry_class(a.name),
            "found": names.changed_entry(a.name),
            "hint": names.changed_hint(a.name),
            "enq": names.enqueue(a.name),
            "deq": names.dequeue(a.name),
        }

    def map_type(self, a: Attr) -> str:
        if a.kind == "valueCollection":
            return f"Vek::HashMap<{names.entry_class(a.name)}, {a.key}, {a.type}>"
        if a.kind == "ownedCollection":
            child = self.model.type(a.type).name
            return f"Vek::HashMap<{child}, {a.key}, {child}>"
        child = self.model.type(a.type).name
        return f"Vek::HashMap<{names.entry_class(a.name)}, {a.key}, {child}>"

    def map_alias(self, a: Attr) -> str:
        return f"{names.cap(a.name)}Map"

    def map_access(self, a: Attr, what: str) -> str:
        return emit.fill(
            """
            // $id$ $name$: $what$.
            using $alias$ = $map$;
            const $alias$& $name$() const { return $member$; }
            $alias$::Iterator $name$Iterator() { return $member$.iterator(); }
            """,
            **self.member_names(a),
            id=a.id,
            what=what,
            map=self.map_type(a),
        )

    def value_collection_decl(self, a: Attr) -> str:
        key, value = self.cpp.key_param(a.key), a.type
        text = self.map_access(a, f"value collection, {a.key} to {a.type}")
        if a.keyedAccessor:
            text += f"{value} {a.name}({key} key) const;\n"
        return text + emit.fill(
            """
            void $set$($key$ key, $value$ value);
            Vek::Ptr<$entry$> $create$($key$ key, $value$ value);
            $value$ $del$($key$ key);
            $value$ $del$($alias$::Iterator& it);
            void $delAll$();
            void $notify$($key$ key);
            // The key's entry, as $name$()[key] finds it; at once for the key of the last
            // $set$.
            [[gnu::always_inline]] const $entry$* $found$(const $keytype$& key) const {
              return $hint$.find($member$, key);
            }
            // The same, when known at once (else null).
            [[gnu::always_inline]] const $entry$* $found$Hinted(const $keytype$& key) const {
              return $hint$.hinted($member$, key);
            }
            """,
            **self.member_names(a),
            key=key,
            value=value,
            keytype=a.key,
        ) + (self.found_bytes_decl(a) if a.key == "Vek::String8" else "")

    def found_bytes_decl(self, a: Attr) -> str:
        return emit.fill(
            """
            // The key given as its bytes: the key of its entry, as $name$()[key] finds it, or
            // a new key when it has none. What the lookup found is left for the next $set$ of
            // the key to take without a lookup.
            [[gnu::always_inline]] Vek::String8 $found$Key(std::string_view bytes) {
              return $hint$.primedKey($member$, bytes);
            }
            // The same, also giving the entry found (null when none).
            [[gnu::always_inline]] Vek::String8 $found$Key(std::string_view bytes,
                                                          const $entry$*& entry) {
              return $hint$.primedKey($member$, bytes, entry);
            }
            """,
            **self.member_names(a),
        )

    def child_ctor_params(self, child: Type) -> list[str]:
        return [f"{c.type} {c.name}" for c in child.ctor_args]

    def owned_collection_decl(self, a: Attr) -> str:
        child = self.model.type(a.type)
        params = ", ".join(["Vek::Name name"] + self.child_ctor_params(child))
        text = self.map_access(a, f"owned collection of {a.type} by {a.key}")
        return text + emit.fill(
            """
            Vek::ValidPtr<$child$> $set$($params$);
            Vek::Ptr<$child$> $create$($params$);
            Vek::Ptr<$child$> $name$(Vek::Name name) const;
            Vek::Ptr<$child$> $del$(Vek::Name name);
            Vek::Ptr<$child$> $del$($alias$::Iterator& it);
            void $delAll$();
            void $notify$(Vek::Name name);
            """,
            **self.member_names(a),
            child=child.name,
            params=params,
        )

    def ref_collection_decl(self, a: Attr) -> str:
        target = self.model.type(a.type).name
        key = self.cpp.key_param(a.key)
        text = self.map_access(a, f"reference collection of {a.type} by its {a.keyAttr}")
        return text + emit.fill(
            """
            void $set$(const Vek::Ptr<$target$>& target);
            Vek::Ptr<$entry$> $create$(const Vek::Ptr<$target$>& target);
            Vek::Ptr<$target$> $name$($key$ key) const;
            Vek::Ptr<$target$> $del$($key$ key);
            Vek::Ptr<$target$> $del$($alias$::Iterator& it);
            void $delAll$();
            void $notify$($key$ key);
            """,
            **self.member_names(a),
            target=target,
            key=key,
        )

    def queue_alias(self, a: Attr) -> str:
        return f"{names.cap(a.name)}Queue"

    def queue_decl(self, a: Attr) -> str:
        value = self.model.type(a.type).name
        return emit.fill(
            """
            // $id$ $name$: queue of $type$ by $key$ index.
            using $alias$ = Vek::LinkQueue<$entry$, $key$, $value$>;
            const $alias$& $name$() const { return $member$; }
            $alias$::Iterator $name$Iterator() { return $member$.iterator(); }
            void $enq$(const $value$& v);
            $value$ $deq$();
            void $set$($key$ index, const $value$& v);
            // $set$ that moves v into a new entry or over the entry's value.
            void $set$($key$ index, $value$&& v);
            $value$ $del$($key$ index);
            $value$ $del$($alias$::Iterator& it);
            void $delAll$();
            Vek::Ptr<$entry$> $create$($key$ index, const $value$& v);
            void $notify$($key$ index);
            """,
            **self.member_names(a),
            id=a.id,
            type=a.type,
            key=a.key,
            value=value,
        )

    def queue_metadata_decl(self, a: Attr) -> str:
        value = a.type.rsplit("::", 1)[1]
        queue = names.member(a.queue)
        return emit.fill(
            """
            // $id$ $name$: the index words of $queue_name$ (head index, next index).
            $value$ $name$() const { return $value$($queue$.headIndex(), $queue$.nextIndex()); }
            void $set$(const $value$& v);
            """,
            **self.member_names(a),
            id=a.id,
            queue_name=a.queue,
            value=value,
            queue=queue,
        )

    def entry_classes(self) -> str:
        """The entry classes of the value and reference collections, after the owner."""
        blocks = []
        for a in self.t.attrs:
            entry = f"{self.t.name}::{names.entry_class(a.name)}"
            if a.kind in ("valueCollection", "queue"):
                value_kind = a.kind == "valueCollection"
                blocks.append(
                    emit.fill(
                        """
                        // An entry of $owner$'s $name$: its $what$, its value, its $link$.
                        class STAGE_EXPORT $entry$ final
                            : public Vek::$base$<$entry$, $key$, $value$> {
                         public:
                          using $base$::$base$;
                          ~$short$() override;
                        };
                        """,
                        owner=self.t.name,
                        name=a.name,
                        what="key" if value_kind else "index",
                        link="hash link" if value_kind else "link",
                        base="ValueEntry" if value_kind else "QueueEntry",
                        entry=entry,
                        short=names.entry_class(a.name),
                        key=a.key,
                        value=a.type if value_kind else self.model.type(a.type).name,
                    )
                )
            elif a.kind == "refCollection":
                target = self.model.type(a.type).name
                key_expr = "name()" if a.keyAttr == "name" else f"{a.keyAttr}()"
                blocks.append(
                    emit.fill(
                        """
                        // An entry of $owner$'s $name$: its target and its hash link; the key is
                        // read from the target.
                        class STAGE_EXPORT $entry$ : public Vek::RefEntry<$entry$, $target$> {
                         public:
                          using RefEntry::RefEntry;
                          ~$short$() override;
                          $key$ fwkKey() const { return target()->$key_expr$; }
                        };
                        """,
                        owner=self.t.name,
                        name=a.name,
                        entry=entry,
                        short=names.entry_class(a.name),
                        target=target,
                        key=a.key,
                        key_expr=key_expr,
                    )
                )
        return emit.join_blocks(blocks)

    def members(self) -> str:
        lines = []
        for a in self.t.attrs:
            if a.kind in ("ctorArg", "derived", "scalar", "entityRef"):
                init = self.cpp.default_init(a) if a.kind == "scalar" else None
                lines.append(
                    f"{self.cpp.stored(a)} {names.member(a.name)}"
                    + (f" = {init}" if init else "")
                    + ";"
                )
            elif a.is_collection:
                lines.append(f"{self.map_alias(a)} {names.member(a.name)};")
                if a.kind == "valueCollection":
                    lines.append(
                        f"Vek::detail::ValueHint<{self.map_alias(a)}> {names.changed_hint(a.name)};"
                    )
            elif a.kind == "queue":
                lines.append(f"{self.queue_alias(a)} {names.member(a.name)};")
        if self.owned:
            lines.append(" public:\n  // The link to the next entity of the owner's map chain.")
            lines.append(f"Vek::Ptr<{self.t.name}> fwkHmNext_;")
            lines.append("\n private:")
        lines.append("mutable Vek::ListRaw<NotifieeConst> reactors_;")
        return "\n".join(lines)

    def class_block(self) -> str:
        t = self.t
        blocks = []
        entries = [
            f"class {names.entry_class(a.name)};"
            for a in t.attrs
            if a.kind in ("valueCollection", "refCollection", "queue")
        ]
        if entries:
            blocks.append("\n".join(entries))
        for n in self.nested:
            if n.kind == "enum":
                blocks.append(enum_block(self.model, n))
            elif n.kind == "value":
                blocks.append(value_block(self.model, self.cpp, n, nested=True))
        blocks.append(self.id_constants())
        blocks.append(
            f"explicit {t.name}({self.ctor_params()});\n"
            f"{t.name}(const {t.name}&) = delete;\n"
            f"{t.name}& operator=(const {t.name}&) = delete;\n"
            f"~{t.name}() override;"
        )
        blocks += [self.accessor_block(a) for a in t.attrs]
        blocks.append(
            emit.fill(
                """
                void isNondestructingIs(bool b) override;
                void zeroReferencesIs(bool b) override;
                Vek::String8 attributeString(Vek::AttributeId id) const override;
                bool vekHasAttrLogInterface() const override;
                // The entity's stream adapters, one per attribute-log output
                // (Stage/AttrLog/<type>.h).
                Vek::Ptr<Vek::Entity::VekNboAttrLogSa> vekNboAttrLogSa(
                    const Vek::Ptr<const Vek::NboAttrLog::Out>& out) const override;
                Vek::Ptr<Vek::Entity::VekNboAttrLogSa> vekNboAttrLogSa(
                    const Vek::Ptr<const Vek::NboAttrLog::Out>& out) override;
                Vek::Ptr<Vek::Entity::VekNboAttrLogSa> vekNboAttrLogSaForMsgChannel(
                    const Vek::Ptr<Vek::Entity::VekNboAttrLogSa>& other) const override;
                Vek::ValidPtr<Vek::Entity::VekNboAttrLogSa> vekNboAttrLogSaIs(
                    std::uint32_t flags, unsigned value, const Vek::Ptr<Vek::NboAttrLog::Out>& out,
                    Vek::PtrInterface* entry) override;
                Vek::Ptr<Vek::Entity::VekNboAttrLogSa> vekNboAttrLogSaDel(
                    const Vek::Ptr<const Vek::NboAttrLog::Out>& out) override;

                // The type's descriptor, created on first use and never destroyed.
                class STAGE_INTERNAL _Type;
                static Vek::VekType* _fwkType();
                const Vek::VekType* fwkType() const override;
                // The registry's attribute of an id that the attribute log sends (6 for
                // isNondestructing), cached at load; null for any other id.
                static const Vek::VekAttr* vekAttrHandle(Vek::AttributeId id);
                """
            )
        )
        if self.owned:
            blocks.append(
                emit.fill(
                    """
                    // The owner's map: this entity's key and its link to the next entry.
                    Vek::Name fwkKey() const { return name(); }
                    $name$* fwkHmNext() const { return fwkHmNext_.ptr(); }
                    """,
                    name=t.name,
                )
            )
        blocks.append(
            "// The registered reactors, stream adapters first.\n"
            "Vek::ListRaw<NotifieeConst>& vekReactorList() const { return reactors_; }"
        )
        body = emit.join_blocks(blocks)
        return emit.fill(
            """
            // Entity $qualified$.
            class STAGE_EXPORT $name$ : public Vek::Entity {
             public:
              class NotifieeConst;
              class Notifiee;
              // The generic wrapper, internal to the library.
              class STAGE_INTERNAL GenericIf_;
              // The attribute-log stream adapter.
              class VekNboAttrLogSa;

            $body$
             private:
            $members$
            };
            """,
            qualified=t.qualified,
            name=t.name,
            body=emit.indent(body, 2),
            members=emit.indent(self.members(), 2),
        )

    def factory_decl(self) -> str:
        if not self.t.factory:
            return ""
        return (
            f"// Creates a {self.t.name} with the given name; no parent, no reactor.\n"
            f"STAGE_EXPORT Vek::Ptr<{self.t.name}> {names.factory(self.t.name)}(Vek::Name name);"
        )

    def hooks(self) -> list[str]:
        out = ["virtual void onIsNondestructing() {}"]
        for a in self.t.attrs:
            if not a.has_hook:
                continue
            if a.is_keyed:
                out.append(f"virtual void {names.hook(a.name)}({self.cpp.key_param(a.key)}) {{}}")
                out.append(f"virtual void {names.immediate_hook(a.name)}() {{}}")
                out.append(f"virtual void {names.hook(a.name)}() {{}}")
            else:
                out.append(f"virtual void {names.hook(a.name)}() {{}}")
        return out

    def reactor_block(self) -> str:
        t = self.t
        pairs = []
        for a in t.attrs:
            if a.is_keyed:
                init = " = 0" if a.key == "unsigned int" else ""
                pairs.append(f"{a.key} {names.last_key(a.name)}{init};")
                pairs.append(f"std::uint8_t {names.pending_count(a.name)} = 0;")
        fields = "\n".join(pairs + [f"NotifieeConst* fwkListNext = nullptr;"])
        return emit.fill(
            """
            // Base of the reactors of a $name$: one hook per attribute, in id order.
            class STAGE_EXPORT $name$::NotifieeConst : public Vek::Entity::NotifieeConst {
             public:
              ~NotifieeConst() override;
              void isRegisteredNotifieeIs(bool b) const override;
              Vek::Name name() const override;
              void notifierIs(const Vek::Ptr<const Vek::PtrInterface>& p) override;
              const $name$* notifier() const noexcept {
                return static_cast<const $name$*>(Vek::Entity::NotifieeConst::notifier());
              }

            $hooks$

              // The last key and pending count of each collection, for generic reports.
            $fields$
            };

            class STAGE_EXPORT $name$::Notifiee : public $name$::NotifieeConst {
             public:
              ~Notifiee() override;
            };
            """,
            name=t.name,
            hooks=emit.indent("\n".join(self.hooks()), 2),
            fields=emit.indent(fields, 2),
        )

    # -- definitions ----------------------------------------------------------------

    def ctor_source(self) -> str:
        t = self.t
        name_param = t.name_attr.name if t.name_attr else "name"
        inits = [f"Vek::Entity({name_param})"]
        for a in t.attrs:
            if a.kind == "ctorArg":
                inits.append(f"{names.member(a.name)}(std::move({a.name}))")
            elif a.kind == "derived":
                parts = []
                for item in a.concat:
                    if item.startswith("@"):
                        ref = t.attr(item[1:])
                        parts.append(
                            f"{name_param}.view()" if ref.kind == "name" else f"{names.member(ref.name)}.view()"
                        )
                    else:
                        parts.append(emit.cpp_string(item))
                inits.append(f"{names.member(a.name)}(Vek::concat({{{', '.join(parts)}}}))")
        init_text = ",\n      ".join(inits)
        return f"{t.name}::{t.name}({self.ctor_params()})\n    : {init_text} {{}}"

    def dtor_source(self) -> str:
        owned = "".join(
            f"  {names.delete_all(a.name)}();\n" for a in self.t.attrs if a.kind == "ownedCollection"
        )
        if owned:
            owned = "  // The children leave one by one, each deletion told.\n" + owned
        return emit.fill(
            """
            $name$::~$name$() {
            $owned$  // The reactors still listed are told nothing and released by no one.
              reactors_.unlinkAll();
            }
            """,
            name=self.t.name,
            owned=owned,
        )

    def scalar_arg(self, a: Attr) -> str:
        return "std::move(v)" if a.type in ("Vek::String8",) and a.kind == "scalar" else "v"

    def mutator_source(self, a: Attr) -> str:
        return emit.fill(
            """
            VEK_NOTIFICATION_PASS void $cls$::$notify$() const {
              Vek::notifyReactors(reactors_, $ident$, [](NotifieeConst* r) { r->$hook$(); });
            }
            """,
            **self.member_names(a),
        )

    def collection_source(self, a: Attr) -> str:
        cls, t = self.t.name, self.t
        common = self.member_names(a)
        if a.kind == "valueCollection":
            key = self.cpp.key_param(a.key)
            # A key taken by value goes on to the pass by reference, so that a change
            # copies it only for each reactor but the last, which takes it over.
            by_value = not key.startswith("const")
            text = ""
            if by_value:
                pass_ = f"{names.notifier(a.name)}Pass"
                given = f"{names.notifier(a.name)}Given"
                tell = f"{pass_}(reactors_, "
                give = f"{pass_}(reactors_, std::move(key))"
                text = emit.fill(
                    """
                    namespace {
                    // The pass of $notify$, given a key that the caller holds. (The hooks are
                    // inlined into the pass before the pass is compiled, so that their calls are
                    // not tested for the base's hook.)
                    void $pass$(const Vek::ListRaw<$cls$::NotifieeConst>& reactors, const $keytype$& key) {
                      Vek::detail::notify(reactors, $cls$::$ident$,
                                          [&key]($cls$::NotifieeConst* r) __attribute__((always_inline)) {
                                            r->$hook$(key);
                                          });
                    }
                    // The same, given a key that the caller gives up: the last reactor told takes
                    // it over.
                    void $pass$(const Vek::ListRaw<$cls$::NotifieeConst>& reactors, $keytype$&& key) {
                      Vek::detail::notify(reactors, $cls$::$ident$,
                                          [&key]($cls$::NotifieeConst* r, bool last) __attribute__((always_inline)) {
                                            r->$hook$(last ? std::move(key) : key);
                                          });
                    }
                    // The same, inline, for the setter.
                    __attribute__((always_inline)) VEK_NOTIFICATION_PASS inline void $given$(
                        const Vek::ListRaw<$cls$::NotifieeConst>& reactors, $keytype$&& key) {
                      Vek::detail::notifyInline(reactors, $cls$::$ident$,
                                                [&key]($cls$::NotifieeConst* r, bool last) __attribute__((always_inline)) {
                                                  r->$hook$(last ? std::move(key) : key);
                                                });
                    }
                    }  // namespace

                    """,
                    keytype=a.key,
                    given=given,
                    **{"pass": pass_},
                    **common,
                )
            else:
                pass_ = None
                tell = f"{common['notify']}("
                give = f"{tell}key)"
            # The setter runs the pass inline when it has one of its own.
            set_give = f"{given}(reactors_, std::move(key))" if by_value else give
            text += emit.fill(
                """
                $attr$void $cls$::$set$($key$ key, $value$ value) {
                  Vek::detail::valueIs(
                      $member$, $hint$, key, value, reactors_, [&] { return $create$(key, value); },
                      [&]$inl$ { $set_give$; });
                }

                Vek::Ptr<$cls$::$entry$> $cls$::$create$($key$ key, $value$ value) {
                  return Vek::detail::newValue($member$, $move_key$, value);
                }

                $value$ $cls$::$del$($key$ key) {
                  return Vek::detail::valueDel($member$, $hint$, $member$[key], [&] { $give$; });
                }

                $value$ $cls$::$del$($alias$::Iterator& it) {
                  return Vek::detail::valueDel($member$, $hint$, it.ptr(), [&] { $tell$it->key()); });
                }

                """,
                key=key,
                value=a.type,
                move_key="key" if key.startswith("const") else "std::move(key)",
                tell=tell,
                give=give,
                set_give=set_give,
                attr="VEK_NOTIFICATION_PASS " if by_value else "",
                inl="() __attribute__((always_inline))" if by_value else "",
                **common,
            )
            text += self.collection_tail(a, key, "key", entry=True, pass_=pass_)
            if a.keyedAccessor:
                text += "\n" + emit.fill(
                    """
                    $value$ $cls$::$name$($key$ key) const {
                      const auto* e = $member$[key];
                      return e ? e->value() : $value$();
                    }
                    """,
                    key=key,
                    value=a.type,
                    **common,
                )
            return text
        if a.kind == "ownedCollection":
            child = self.model.type(a.type)
            params = ", ".join(["Vek::Name name"] + self.child_ctor_params(child))
            args = ", ".join(["name"] + [c.name for c in child.ctor_args])
            check = self.reinstantiation_check(child)
            return emit.fill(
                """
                Vek::ValidPtr<$child$> $cls$::$set$($params$) {
                $check$  return Vek::detail::ownedIs(
                      $member$, name, check, [&] { return $create$($args$); }, [&] { $notify$(name); });
                }

                Vek::Ptr<$child$> $cls$::$create$($params$) {
                  return Vek::detail::newOwned($member$, this, $ident$, Vek::make<$child$>($args$));
                }

                // The child goes out mutable: it changes only through its own mutators, which
                // notify.
                Vek::Ptr<$child$> $cls$::$name$(Vek::Name name) const {
                  return Vek::Ptr<$child$>(const_cast<$child$*>($member$[name]));
                }

                Vek::Ptr<$child$> $cls$::$del$(Vek::Name name) {
                  return Vek::detail::ownedDel($member$, $member$[name], [&] { $notify$(name); });
                }

                Vek::Ptr<$child$> $cls$::$del$($alias$::Iterator& it) {
                  return Vek::detail::ownedDel($member$, it.ptr(), [&] { $notify$(it->name()); });
                }

                """,
                child=child.name,
                params=params,
                args=args,
                check=check,
                **common,
            ) + self.collection_tail(a, "Vek::Name", "name", entry=False)
        if a.kind == "refCollection":
            target = self.model.type(a.type).name
            key = self.cpp.key_param(a.key)
            key_of = "target->name()" if a.keyAttr == "name" else f"target->{a.keyAttr}()"
            message = (
                f"null _{a.name} parameter to mutator for {t.qualified}::{a.name} not allowed\""
            )
            return emit.fill(
                """
                void $cls$::$set$(const Vek::Ptr<$target$>& target) {
                  if (!target) throw Vek::RangeException($message$);
                  const $keytype$ key = $key_of$;
                  Vek::detail::refIs(
                      $member$, target, key, [&] { $create$(target); }, [&] { $notify$(key); });
                }

                Vek::Ptr<$cls$::$entry$> $cls$::$create$(const Vek::Ptr<$target$>& target) {
                  return Vek::detail::newRef($member$, target);
                }

                Vek::Ptr<$target$> $cls$::$name$($key$ key) const {
                  const auto* e = $member$[key];
                  return e ? e->target() : nullptr;
                }

                Vek::Ptr<$target$> $cls$::$del$($key$ key) {
                  return Vek::detail::refDel($member$, $member$[key], [&] { $notify$(key); });
                }

                Vek::Ptr<$target$> $cls$::$del$($alias$::Iterator& it) {
                  return Vek::detail::refDel($member$, it.ptr(), [&] { $notify$(it->fwkKey()); });
                }

                """,
                target=target,
                key=key,
                keytype=a.key,
                key_of=key_of,
                message=emit.cpp_string(message),
                **common,
            ) + self.collection_tail(a, key, "key", entry=True)
        return ""

    def queue_source(self, a: Attr) -> str:
        value = self.model.type(a.type).name
        return emit.fill(
            """
            void $cls$::$enq$(const $value$& v) {
              Vek::detail::queueEnq($member$, v, reactors_, [this]($key$ index) { $notify$(index); });
            }

            $value$ $cls$::$deq$() {
              return Vek::detail::queueRemoved<$alias$>($member$.deq(), reactors_,
                                                   [this]($key$ index) { $notify$(index); });
            }

            void $cls$::$set$($key$ index, const $value$& v) {
              Vek::detail::queueIs(
                  $member$, index, v, [&] { $create$(index, v); }, [&] { $notify$(index); });
            }

            void $cls$::$set$($key$ index, $value$&& v) {
              Vek::detail::queueIs(
                  $member$, index, std::move(v), [&] { $create$(index, v); }, [&] { $notify$(index); });
            }

            $value$ $cls$::$del$($key$ index) {
              return Vek::detail::queueRemoved<$alias$>($member$.del(index), reactors_,
                                                   [this]($key$ i) { $notify$(i); });
            }

            $value$ $cls$::$del$($alias$::Iterator& it) {
              return it ? $del$(it->index()) : $value$();
            }

            void $cls$::$delAll$() {
              Vek::detail::deleteAll($member$, [this]($alias$::Iterator& it) {
                Vek::detail::queueDropped<$alias$>($member$.del(it), reactors_,
                                                  [this]($key$ i) { $notify$(i); });
              });
            }

            Vek::Ptr<$cls$::$entry$> $cls$::$create$($key$ index, const $value$& v) {
              return $member$.newMember(index, v);
            }

            void $cls$::$notify$($key$ index) {
              Vek::detail::notify(reactors_, $ident$, [index](NotifieeConst* r) { r->$hook$(index); });
            }

            $cls$::$entry$::~$entry$() = default;
            """,
            **self.member_names(a),
            value=value,
            key=a.key,
        )

    def queue_metadata_source(self, a: Attr) -> str:
        value = a.type.rsplit("::", 1)[1]
        return emit.fill(
            """
            void $cls$::$set$(const $value$& v) {
              $queue$.metadataIs(v.headIndex(), v.nextIndex());
              Vek::detail::notify(reactors_, $ident$, [](NotifieeConst* r) { r->$hook$(); });
            }
            """,
            **self.member_names(a),
            value=value,
            queue=names.member(a.queue),
        )

    def collection_tail(
        self, a: Attr, key: str, arg: str, entry: bool, pass_: str | None = None
    ) -> str:
        """The delete-all and notification of a collection, and its entry's destructor.
        pass_: the file's pass of the notification, when it has one."""
        body = (
            f"{pass_}(reactors_, std::move({arg}));"
            if pass_
            else "Vek::detail::notify(reactors_, $ident$, [&$arg$](NotifieeConst* r) { r->$hook$($arg$); });"
        )
        text = emit.fill(
            """
            void $cls$::$delAll$() {
              Vek::detail::deleteAll($member$, [this]($alias$::Iterator& it) { $del$(it); });
            }

            void $cls$::$notify$($key$ $arg$) {
              $body$
            }
            """.replace("$body$", body),
            key=key,
            arg=arg,
            **self.member_names(a),
        )
        if entry:
            text += f"\n{self.t.name}::{names.entry_class(a.name)}::~{names.entry_class(a.name)}() = default;\n"
        return text

    def reinstantiation_check(self, child: Type) -> str:
        """The test of an existing child's constructor arguments in a find-or-create."""
        if not child.ctor_args:
            return f"  auto check = [](const {child.name}&) {{}};\n"
        captures = ", ".join(f"&{c.name}" for c in child.ctor_args)
        tests = "".join(
            f"    Vek::detail::checkConstructorArg(existing.name(), \"{c.name}\", {c.name},\n"
            f"                                     existing.{c.name}());\n"
            for c in child.ctor_args
        )
        return f"  auto check = [{captures}](const {child.name}& existing) {{\n{tests}  }};\n"

    def attribute_string_source(self) -> str:
        cases = "\n".join(
            f"    case {names.attr_id_constant(a.name)}:\n      return Vek::String8(\"{a.name}\");"
            for a in self.t.attrs
            if a.attributeString
        )
        return emit.fill(
            """
            Vek::String8 $cls$::attributeString(Vek::AttributeId id) const {
              switch (id) {
            $cases$
                default:
                  return Vek::Entity::attributeString(id);
              }
            }
            """,
            cls=self.t.name,
            cases=cases,
        )

    def common_source(self) -> str:
        return emit.fill(
            """
            void $cls$::isNondestructingIs(bool b) { Vek::detail::entityIsNondestructingIs(this, b); }

            void $cls$::zeroReferencesIs(bool) { Vek::detail::entityZeroReferencesIs(this); }

            bool $cls$::vekHasAttrLogInterface() const { return true; }
            """,
            cls=self.t.name,
        )

    def factory_source(self) -> str:
        if not self.t.factory:
            return ""
        return emit.fill(
            """
            Vek::Ptr<$cls$> $factory$(Vek::Name name) { return Vek::make<$cls$>(std::move(name)); }
            """,
            cls=self.t.name,
            factory=names.factory(self.t.name),
        )

    def reactor_source(self) -> str:
        return emit.fill(
            """
            namespace {
            using ReactorOps = Vek::detail::ReactorOps<$cls$, $cls$::NotifieeConst>;
            }  // namespace

            $cls$::NotifieeConst::~NotifieeConst() { ReactorOps::destroy(this); }

            void $cls$::NotifieeConst::isRegisteredNotifieeIs(bool b) const {
              ReactorOps::isRegisteredNotifieeIs(this, b);
            }

            Vek::Name $cls$::NotifieeConst::name() const { return ReactorOps::name(this); }

            void $cls$::NotifieeConst::notifierIs(const Vek::Ptr<const Vek::PtrInterface>& p) {
              ReactorOps::notifierIs(this, p);
            }

            $cls$::Notifiee::~Notifiee() = default;
            """,
            cls=self.t.name,
        )

    def source(self) -> str:
        blocks = [self.ctor_source(), self.dtor_source()]
        blocks += [self.mutator_source(a) for a in self.t.attrs if a.kind in ("scalar", "entityRef")]
        blocks += [self.collection_source(a) for a in self.t.attrs if a.is_collection]
        blocks += [self.queue_metadata_source(a) for a in self.t.attrs if a.kind == "queueMetadata"]
        blocks += [self.queue_source(a) for a in self.t.attrs if a.kind == "queue"]
        blocks += [self.common_source(), self.attribute_string_source(), self.factory_source()]
        blocks += [enum_source(self.model, n) for n in self.nested if n.kind == "enum"]
        blocks += [enum_text_source(n) for n in self.nested if n.kind == "enum"]
        blocks.append(self.reactor_source())
        return emit.join_blocks(blocks)


# ---------------------------------------------------------------------------------------
# Files


def includes_of(model: Model, t: Type) -> list[str]:
    """The model headers that the declarations of t need, in catalogue order."""
    needed = set()
    for owner in [t] + [n for n in model.types if n.scope == t.name]:
        for a in owner.attrs:
            for ref in (a.type, a.key):
                top = top_level(model, ref) if ref else None
                if top and top is not t:
                    needed.add(top.qualified)
    return [header_path(x) for x in model.types if x.qualified in needed]


def header(model: Model, cpp: Cpp, t: Type) -> str:
    system = ["<cstdint>", "<iosfwd>"]
    vek = ["<Vek/Entity.h>", "<Vek/ListRaw.h>", "<Vek/NboAttrLog.h>", "<Vek/Ptr.h>", "<Vek/Registry.h>",
           "<Vek/String.h>", "<Vek/Text.h>", "<Vek/Types.h>"]
    if t.kind == "entity":
        vek = sorted(vek + ["<Vek/Mutator.h>"])
    if any(a.is_collection or a.kind == "queue" for a in t.attrs):
        vek = sorted(vek + ["<Vek/Collection.h>", "<Vek/HashMap.h>", "<Vek/LinkQueue.h>"])
    stage = ["<Stage/Export.h>"]
    if any(a.kind == "computed" for n in [t] + [n for n in model.types if n.scope == t.name] for a in n.attrs):
        stage.append("<Stage/detail/ValueSupport.h>")
    stage += [f"<{h}>" for h in includes_of(model, t)]
    if t.kind == "entity":
        body = Entity(model, cpp, t)
        decls = [body.class_block(), body.entry_classes(), body.factory_decl()]
        decls += [enum_text_decls(n) for n in body.nested if n.kind == "enum"]
        decls += [value_stream_decls(n) for n in body.nested if n.kind == "value"]
        decls.append(body.reactor_block())
    else:
        decls = [value_block(model, cpp, t, nested=False), value_text_decls(t), value_stream_decls(t),
                 map_hash_block(model, t)]
    include_text = "\n".join(f"#include {h}" for h in system) + "\n\n"
    include_text += "\n".join(f"#include {h}" for h in vek) + "\n\n"
    include_text += "\n".join(f"#include {h}" for h in stage)
    return emit.fill(
        """
        $banner$#pragma once

        $includes$

        namespace Stage {

        $decls$
        }  // namespace Stage
        """,
        banner=emit.banner(f"model/{t.unit}.toml"),
        includes=include_text,
        decls=emit.join_blocks(decls),
    )


def source(model: Model, cpp: Cpp, t: Type) -> str:
    if t.kind == "entity":
        body = Entity(model, cpp, t).source()
        nested = [n for n in model.types if n.scope == t.name and n.kind == "value"]
        body += "".join("\n" + value_stream_source(n) for n in nested)
    else:
        text = value_source(model, cpp, t) + "\n" if t.textForm else ""
        body = text + value_stream_source(t)
    return emit.fill(
        """
        $banner$#include <$header$>

        #include <ostream>
        #include <utility>

        #include <Vek/Exception.h>
        #include <Vek/Mutator.h>
        #include <Vek/ValueText.h>

        namespace Stage {

        $body$
        }  // namespace Stage
        """,
        banner=emit.banner(f"model/{t.unit}.toml"),
        header=header_path(t),
        body=body,
    )


# What a user of the types' declarations reaches beyond them: the results of the
# descriptors' genericIf hooks, the activities of reactors, the stream-adapter base and
# the log and trace sinks.
CHIEF_VEK_HEADERS = ["<Vek/Activity.h>", "<Vek/GenericIf.h>", "<Vek/Log.h>", "<Vek/StreamAdapter.h>"]


def chief_header(model: Model, unit: str) -> str:
    types = [t for t in model.unit_types(unit) if not t.scope]
    includes = "\n".join(f"#include {h}" for h in CHIEF_VEK_HEADERS) + "\n\n"
    includes += "\n".join(f"#include <{header_path(t)}>" for t in types)
    return emit.fill(
        """
        $banner$// The types of the unit $unit$, with the framework's declarations that their
        // users need.
        #pragma once

        $includes$
        """,
        banner=emit.banner(f"model/{unit}.toml"),
        unit=unit,
        includes=includes,
    )


def generate(model: Model, out: emit.Output) -> None:
    cpp = Cpp(model)
    for t in model.types:
        if t.scope:
            continue
        out.add(f"include/{header_path(t)}", header(model, cpp, t))
        out.add(f"src/Model/{t.name}.cpp", source(model, cpp, t))
    for unit in model.units:
        out.add(f"include/Stage/{unit}.h", chief_header(model, unit))
