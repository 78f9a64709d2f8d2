"""Checks the dynamic symbols of the library: the descriptor classes and the generic
wrapper and adapter classes stay inside it, while every descriptor accessor and every
fwkType() const is exported.

usage: check_exports.py NM LIBRARY MODEL.toml...
"""

import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

from stagegen import model  # noqa: E402

# The restart log's types are written by hand, not declared in the model.
HAND_WRITTEN = ["PersistentRestartLogSm", "PersistentRestartLogConstants"]

# Members of, and type information or tables of, an internal class (also as a template
# argument): Config::_Type, FatalError_ResetMode__Type, Config::GenericIf_,
# Config::GenericIf_::GenericIf_Adapter_, FatalError::ResetMode_GenericIf_.
INTERNAL = re.compile(r"::_Type\b|__Type\b|GenericIf_")


def expected_exports(m: model.Model) -> list[str]:
    names = []
    for t in m.types:
        if t.kind == "enum":
            names.append(f"Stage::{t.scope}::_fwkType_{t.name}()")
        elif not t.scope:
            names += [f"Stage::{t.name}::_fwkType()", f"Stage::{t.name}::fwkType() const"]
    for name in HAND_WRITTEN:
        names += [f"Stage::{name}::_fwkType()", f"Stage::{name}::fwkType() const"]
    return names


def main() -> int:
    nm, library, *models = sys.argv[1:]
    listing = subprocess.run([nm, "-DC", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout
    # "<address> <kind> <name>"; the name may hold blanks.
    symbols = {}
    for line in listing.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            symbols[parts[2]] = parts[1]

    faults = []
    internal = sorted(s for s in symbols if INTERNAL.search(s))
    faults += [f"exported, but internal to the library: {s}" for s in internal]
    for name in expected_exports(model.load([Path(p) for p in models])):
        if symbols.get(name) != "T":
            faults.append(f"not exported as code: {name}")
    for f in faults:
        print(f"FAIL: {f}")
    if not faults:
        print(f"{len(symbols)} exported symbols, no internal class among them")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
