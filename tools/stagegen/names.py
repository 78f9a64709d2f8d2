"""Every name the generator derives from a model name, in one place."""


def cap(name: str) -> str:
    return name[:1].upper() + name[1:]


def lower_first(name: str) -> str:
    return name[:1].lower() + name[1:]


def mutator(attr: str) -> str:
    return f"{attr}Is"


def hook(attr: str) -> str:
    return f"on{cap(attr)}"


def immediate_hook(attr: str) -> str:
    return f"on{cap(attr)}vekImmediate"


def member(attr: str) -> str:
    return f"{attr}_"


def attr_id_constant(attr: str) -> str:
    return f"{attr}AttrId"


def entry_class(attr: str) -> str:
    return f"Vek{cap(attr)}"


def raw_creator(attr: str) -> str:
    return f"new{cap(attr)}"


def deleter(attr: str) -> str:
    return f"{attr}Del"


def delete_all(attr: str) -> str:
    return f"{attr}DelAll"


def notifier(attr: str) -> str:
    return f"{attr}Notify"


def enqueue(attr: str) -> str:
    return f"{attr}Enq"


def dequeue(attr: str) -> str:
    return f"{attr}Deq"


def changed_entry(attr: str) -> str:
    """The value collection's lookup that the reactors of a change use."""
    return f"vek{cap(attr)}Entry"


# Field types held as counted references: moved in, and read by reference as well.
COUNTED_FIELDS = {"Vek::String8", "Vek::Name"}


def counted_field_ref(field: str) -> str:
    """The by-reference accessor of a counted field."""
    return f"vek{cap(field)}"


def changed_hint(attr: str) -> str:
    return f"vek{cap(attr)}Hint_"


def last_key(attr: str) -> str:
    return f"{attr}LastKey"


def pending_count(attr: str) -> str:
    return f"{attr}PendingCount"


def factory(type_name: str) -> str:
    return f"{lower_first(type_name)}Factory"


def enum_instance(enum_name: str) -> str:
    return f"{enum_name}Instance"
