"""Loads and checks the model declarations (model/*.toml).

A unit file holds `unit = "<name>"` and a `[[types]]` array in declaration order. Each
type has `name`, `kind` ("entity", "value" or "enum"), optionally `scope` (the entity
type it is nested in) and:

- entities: `attrs`, each with `id`, `name`, `kind`, `type` and per kind `key`,
  `default`, and options; `factory = false` when the type has no factory;
  `createdByName = false` when its descriptor creates none by name although it has a
  factory; `defaultCollection` names the type's default collection.
- values: `attrs` of kind field, computed or constant (`value`); `attrIds = false` when
  the fields carry no attribute ids; `textForm = false` when the type has no text form.
- enums: `enumerators`, each with `name` and `value`.

Attribute options: `concat` (a derived attribute: items "@attr" name attributes, the
others are literal text), `keyAttr` (a reference collection's key: the target's
attribute, or "name"), `keyedAccessor` (a value collection's `a(key) const`), `queue`
(the queue a queueMetadata attribute describes), `attributeString = false` (not named by
attributeString), `register = false` (not declared to the registry).

The attribute log's tables (`replication`) follow from the declarations: every entity
replicates isNondestructing and each attribute that is not a name, constructor argument or
derived value, in id order, with its wire kind taken from its kind and type; the
constructor arguments travel in announcements after the name.
"""

from __future__ import annotations

import dataclasses
import tomllib
from pathlib import Path

ENTITY_KINDS = {
    "name", "ctorArg", "derived", "scalar", "entityRef", "valueCollection",
    "ownedCollection", "refCollection", "queue", "queueMetadata",
}
VALUE_KINDS = {"field", "computed", "constant"}
COLLECTION_KINDS = {"valueCollection", "ownedCollection", "refCollection"}
ATTR_OPTIONS = {"concat", "keyAttr", "keyedAccessor", "queue", "attributeString", "register"}

FIRST_ENTITY_ATTR_ID = 258
FIRST_VALUE_ATTR_ID = 2

# The attribute log: every entity replicates isNondestructing (record 6, bit 0) and then
# each attribute of a replicated kind in id order, one bit each in a 32-bit dirty word.
ISNONDESTRUCTING_RECORD_ID = 6
DIRTY_WORD_BITS = 32
NOT_REPLICATED_KINDS = {"name", "ctorArg", "derived"}
SCALAR_WIRE_KINDS = {"bool": "bool", "double": "double", "Vek::Seconds": "double",
                     "Vek::String8": "text"}


class ModelError(Exception):
    """A declaration error, prefixed with its file and type."""


class ModelSyntaxError(Exception):
    """A model file that is no TOML, prefixed with its file."""


@dataclasses.dataclass
class Attr:
    name: str
    kind: str
    type: str
    id: int | None = None
    key: str | None = None
    default: object = None
    value: object = None
    concat: list[str] | None = None
    keyAttr: str | None = None
    keyedAccessor: bool = False
    queue: str | None = None
    attributeString: bool = True
    register: bool = True
    owner: "Type" = dataclasses.field(default=None, repr=False)

    @property
    def is_collection(self) -> bool:
        return self.kind in COLLECTION_KINDS

    @property
    def is_keyed(self) -> bool:
        """Collections and the queue: three hooks and a last-key pair."""
        return self.kind in COLLECTION_KINDS or self.kind == "queue"

    @property
    def has_hook(self) -> bool:
        return self.kind in {"scalar", "entityRef", "queueMetadata"} or self.is_keyed


@dataclasses.dataclass
class Enumerator:
    name: str
    value: int


@dataclasses.dataclass
class Type:
    name: str
    kind: str
    unit: str
    scope: str | None = None
    attrs: list[Attr] = dataclasses.field(default_factory=list)
    enumerators: list[Enumerator] = dataclasses.field(default_factory=list)
    factory: bool = True
    createdByName: bool | None = None
    defaultCollection: str | None = None
    attrIds: bool = True
    textForm: bool = True

    @property
    def created_by_name(self) -> bool:
        """Whether the descriptor creates entities by name (by default: with a factory)."""
        return self.factory if self.createdByName is None else self.createdByName

    @property
    def qualified(self) -> str:
        """The C++ name, for example "Stage::FatalError::ResetMode"."""
        return "::".join(["Stage"] + ([self.scope] if self.scope else []) + [self.name])

    def attr(self, name: str) -> Attr:
        for a in self.attrs:
            if a.name == name:
                return a
        raise KeyError(name)

    @property
    def name_attr(self) -> Attr | None:
        return next((a for a in self.attrs if a.kind == "name"), None)

    @property
    def ctor_args(self) -> list[Attr]:
        return [a for a in self.attrs if a.kind == "ctorArg"]


@dataclasses.dataclass
class Replicated:
    """One replicated attribute of an entity type, as the attribute log sends it.

    kind: "bool", "double", "enum", "text" (sent in chunks), "reference", "metadata" (a
    queue's index pair), "queue", "valueCollection", "refCollection", "ownedCollection".
    The bit is the attribute's bit in the dirty word: an owed bit, or for a keyed
    collection a synced bit.
    """

    name: str
    id: int
    kind: str
    bit: int
    attr: Attr | None = None  # None for isNondestructing

    @property
    def synced(self) -> bool:
        return self.kind in COLLECTION_KINDS

    @property
    def keyed(self) -> bool:
        """Keyed collections: a dirty-key map, a bookmark, a creation-time replay."""
        return self.kind in COLLECTION_KINDS

    @property
    def replayed(self) -> bool:
        return self.keyed or self.kind == "queue"


def replication(model: "Model", t: Type) -> list[Replicated]:
    """The replicated attributes of an entity type, isNondestructing first."""
    out = [Replicated("isNondestructing", ISNONDESTRUCTING_RECORD_ID, "bool", 0)]
    for a in t.attrs:
        if a.kind in NOT_REPLICATED_KINDS:
            continue
        where = f"unit {t.unit}, type {t.qualified}, attribute {a.name}"
        if a.kind == "scalar":
            if a.type in enum_names(model):
                kind = "enum"
            elif a.type in SCALAR_WIRE_KINDS:
                kind = SCALAR_WIRE_KINDS[a.type]
            else:
                raise ModelError(f"{where}: no attribute-log form for a scalar {a.type}")
        elif a.kind == "entityRef":
            kind = "reference"
        elif a.kind == "queueMetadata":
            kind = "metadata"
        else:
            kind = a.kind
        out.append(Replicated(a.name, a.id, kind, len(out), a))
    if len(out) > DIRTY_WORD_BITS:
        raise ModelError(f"unit {t.unit}, type {t.qualified}: {len(out)} replicated "
                         f"attributes do not fit the {DIRTY_WORD_BITS}-bit dirty word")
    return out


def announced_args(t: Type) -> list[str]:
    """What an announcement of an entity writes after its name: its constructor arguments."""
    return [a.name for a in t.ctor_args]


def check_replication(model: "Model", t: Type) -> None:
    where = f"unit {t.unit}, type {t.qualified}"
    for r in replication(model, t):
        a = r.attr
        if a is None:
            continue
        awhere = f"{where}, attribute {a.name}"
        if r.kind == "ownedCollection":
            if a.key != "Vek::Name":
                raise ModelError(f"{awhere}: an owned collection is keyed by the child's name")
            child = model.type(a.type)
            if child.kind != "entity":
                raise ModelError(f"{awhere}: an owned collection holds entities")
            for arg in child.ctor_args:
                if arg.type != "Vek::String8":
                    raise ModelError(f"{awhere}: an announced constructor argument "
                                     f"{child.name}.{arg.name} must be a Vek::String8")
        if r.kind in {"refCollection", "reference"} and a.type != "Vek::Dir":
            if model.type(a.type).kind != "entity":
                raise ModelError(f"{awhere}: a reference names an entity type")
        if r.kind == "queue" and a.key != "unsigned int":
            raise ModelError(f"{awhere}: a queue is keyed by an unsigned 32-bit index")
    for a in t.ctor_args:
        if a.type != "Vek::String8":
            raise ModelError(f"{where}, attribute {a.name}: an orphan announcement writes "
                             "constructor arguments as Vek::String8")


@dataclasses.dataclass
class Model:
    units: list[str]
    types: list[Type]

    def type(self, qualified: str) -> Type:
        for t in self.types:
            if t.qualified == qualified:
                return t
        raise KeyError(qualified)

    def has_type(self, qualified: str) -> bool:
        return any(t.qualified == qualified for t in self.types)

    def unit_types(self, unit: str) -> list[Type]:
        return [t for t in self.types if t.unit == unit]

    def owned_types(self) -> set[str]:
        """Entity types held by an owned collection (they carry fwkHmNext)."""
        return {a.type for t in self.types for a in t.attrs if a.kind == "ownedCollection"}


BUILTIN_TYPES = {
    "bool", "double", "unsigned int", "Vek::String8", "Vek::Name", "Vek::Seconds", "Vek::Dir",
}


def _load_attr(where: str, raw: dict) -> Attr:
    known = {f.name for f in dataclasses.fields(Attr)} - {"owner"}
    unknown = set(raw) - known
    if unknown:
        raise ModelError(f"{where}: unknown attribute fields {sorted(unknown)}")
    for field in ("name", "kind", "type"):
        if field not in raw:
            raise ModelError(f"{where}: attribute without {field}")
    return Attr(**raw)


def load_unit(path: Path) -> tuple[str, list[Type]]:
    with open(path, "rb") as f:
        try:
            data = tomllib.load(f)
        except tomllib.TOMLDecodeError as e:
            raise ModelSyntaxError(f"{path}: {e}") from e
    unit = data.get("unit")
    if not unit:
        raise ModelError(f"{path}: no unit name")
    types = []
    for raw in data.get("types", []):
        raw = dict(raw)
        where = f"{path}: type {raw.get('name', '?')}"
        attrs = raw.pop("attrs", [])
        enums = raw.pop("enumerators", [])
        try:
            t = Type(unit=unit, **raw)
        except TypeError as e:
            raise ModelError(f"{where}: {e}") from None
        t.attrs = [_load_attr(f"{where}, attribute {a.get('name', '?')}", a) for a in attrs]
        for a in t.attrs:
            a.owner = t
        t.enumerators = [Enumerator(**e) for e in enums]
        types.append(t)
    return unit, types


def check(model: Model) -> None:
    """Checks the declarations' consistency; raises ModelError on the first fault."""
    seen = set()
    for t in model.types:
        where = f"unit {t.unit}, type {t.qualified}"
        if t.qualified in seen:
            raise ModelError(f"{where}: declared twice")
        seen.add(t.qualified)
        if t.kind not in {"entity", "value", "enum"}:
            raise ModelError(f"{where}: unknown kind {t.kind!r}")
        if t.scope and not model.has_type(f"Stage::{t.scope}"):
            raise ModelError(f"{where}: unknown scope {t.scope}")
        names = [a.name for a in t.attrs]
        if len(set(names)) != len(names):
            raise ModelError(f"{where}: an attribute name is declared twice")
        kinds = ENTITY_KINDS if t.kind == "entity" else VALUE_KINDS
        first = FIRST_ENTITY_ATTR_ID if t.kind == "entity" else FIRST_VALUE_ATTR_ID
        for i, a in enumerate(t.attrs):
            awhere = f"{where}, attribute {a.name}"
            if a.kind not in kinds:
                raise ModelError(f"{awhere}: kind {a.kind!r} is not one of {sorted(kinds)}")
            if t.attrIds and a.id != first + i:
                raise ModelError(f"{awhere}: id {a.id} out of sequence (expected {first + i})")
            if not t.attrIds and a.id is not None:
                raise ModelError(f"{awhere}: the type's fields have no ids")
            for ref in (a.type, a.key):
                if ref and ref not in BUILTIN_TYPES and not model.has_type(ref):
                    raise ModelError(f"{awhere}: unknown type {ref}")
            if a.is_keyed and not a.key:
                raise ModelError(f"{awhere}: a {a.kind} needs a key type")
            if a.kind == "refCollection" and not a.keyAttr:
                raise ModelError(f"{awhere}: a reference collection needs keyAttr")
            if a.kind == "queueMetadata" and (not a.queue or a.queue not in names):
                raise ModelError(f"{awhere}: queueMetadata names no queue of the type")
            if a.kind == "derived" and not a.concat:
                raise ModelError(f"{awhere}: a derived attribute needs concat")
            if a.kind == "scalar" and a.default is None:
                raise ModelError(f"{awhere}: a scalar needs a default")
            if a.type in enum_names(model) and a.default is not None:
                enum = model.type(a.type)
                if a.default not in [e.name for e in enum.enumerators]:
                    raise ModelError(f"{awhere}: default {a.default!r} is no enumerator")
        if t.defaultCollection and t.defaultCollection not in names:
            raise ModelError(f"{where}: default collection {t.defaultCollection} is no attribute")
        if t.kind == "enum" and not t.enumerators:
            raise ModelError(f"{where}: an enum needs enumerators")
    for t in model.types:
        if t.kind == "entity":
            check_replication(model, t)


def enum_names(model: Model) -> set[str]:
    return {t.qualified for t in model.types if t.kind == "enum"}


def load(paths: list[Path]) -> Model:
    units, types = [], []
    for p in paths:
        unit, unit_types = load_unit(Path(p))
        units.append(unit)
        types.extend(unit_types)
    model = Model(units=units, types=types)
    check(model)
    return model
