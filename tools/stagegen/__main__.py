"""Driver: python3 tools/stagegen --backend NAME --out DIR [--list] MODEL.toml...

Also runs as `python3 -m stagegen` with tools/ on PYTHONPATH.
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
from pathlib import Path

if __package__:
    from . import emit, model
else:  # run as a folder: python3 tools/stagegen
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    from stagegen import emit, model

ROOT = Path(__file__).resolve().parents[2]

# Each back-end lives in its family's folder and defines generate(model, output).
BACKENDS = {
    "model": ROOT / "model" / "generate.py",
    "typedesc": ROOT / "typedesc" / "generate.py",
    "genericif": ROOT / "genericif" / "generate.py",
    "attrlog": ROOT / "attrlog" / "generate.py",
}


def load_backend(name: str):
    path = BACKENDS[name]
    found = importlib.util.spec_from_file_location(f"stagegen_backend_{name}", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 tools/stagegen",
        description="Generates the C++ code of one back-end from the model declarations.")
    parser.add_argument("--backend", required=True, choices=sorted(BACKENDS))
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--list", action="store_true", help="print the outputs, write nothing")
    parser.add_argument("models", nargs="+", type=Path)
    args = parser.parse_args(argv)
    try:
        m = model.load(args.models)
    except model.ModelError as e:
        print(f"stagegen: {e}", file=sys.stderr)
        return 1
    except model.ModelSyntaxError as e:
        parser.print_usage(sys.stderr)
        print(f"stagegen: a model file is no TOML: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        parser.print_usage(sys.stderr)
        print(f"stagegen: cannot read a model file: {e}", file=sys.stderr)
        return 2
    out = emit.Output(args.out)
    load_backend(args.backend).generate(m, out)
    if args.list:
        print(";".join(str(args.out / rel) for rel in sorted(out.files)))
        return 0
    try:
        out.write()
    except OSError as e:
        print(f"stagegen: cannot write the output: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
