"""Checks the section .vek.type of the library: kind, flags, alignment and every byte."""

import subprocess
import sys
import tempfile
from pathlib import Path

# (offset, name) from the layout of the section; zero bytes everywhere else.
EXPECTED = [
    (0x000, "Stage::StageGlobalConfig"),
    (0x019, "Stage::StageInfo"),
    (0x02A, "Stage::Status"),
    (0x038, "Stage::InstanceStatus"),
    (0x04E, "Stage::Log"),
    (0x059, "Stage::InstanceLog"),
    (0x06C, "Stage::LogEntry"),
    (0x07C, "Stage::StageInstance"),
    (0x091, "Stage::ProgressDir"),
    (0x0A4, "Stage::Progress"),
    (0x0B4, "Stage::StageStatus"),
    (0x0C7, "Stage::Config"),
    (0x0D5, "Stage::AgentConfig"),
    (0x0E8, "Stage::EventConfig"),
    (0x100, "Stage::FatalErrorGlobalConfig"),
    (0x11E, "Stage::FatalError"),
    (0x130, "Stage::FatalErrorConstants"),
    (0x160, "Stage::FatalErrorGlobalConfig::Action"),
    (0x186, "Stage::FatalError::ResetMode"),
    (0x1A3, "Stage::PersistentRestartLogSm"),
    (0x1E0, "Stage::PersistentRestartLogConstants"),
]
SIZE = 517


def fail(message: str) -> None:
    print(f"FAIL: {message}")
    sys.exit(1)


def main() -> None:
    readelf, objcopy, library = sys.argv[1:4]
    headers = subprocess.run([readelf, "-S", "-W", library], check=True, capture_output=True,
                             text=True).stdout
    rows = [line for line in headers.splitlines() if " .vek.type " in line]
    if len(rows) != 1:
        fail(f"expected one .vek.type section, found {len(rows)}")
    fields = rows[0].split("]", 1)[1].split()
    # Name Type Address Off Size ES Flg Lk Inf Al
    name, kind, _addr, _off, size, _es, flags, _lk, _inf, align = fields[:10]
    if kind != "PROGBITS":
        fail(f"type {kind}")
    if flags != "WA":
        fail(f"flags {flags}")
    if int(align) != 32:
        fail(f"alignment {align}")
    if int(size, 16) != SIZE:
        fail(f"size {int(size, 16)}")

    with tempfile.TemporaryDirectory() as d:
        out = Path(d) / "section.bin"
        subprocess.run([objcopy, "-O", "binary", "--only-section=.vek.type", library, str(out)],
                       check=True)
        data = out.read_bytes()
    expected = bytearray(SIZE)
    for offset, text in EXPECTED:
        expected[offset:offset + len(text) + 1] = text.encode() + b"\0"
    if data != bytes(expected):
        at = next(i for i in range(min(len(data), SIZE)) if data[i] != expected[i]) \
            if len(data) == SIZE else len(data)
        fail(f"bytes differ from offset {at:#x}")

    symbols = subprocess.run([readelf, "-s", "-W", library], check=True, capture_output=True,
                             text=True).stdout
    sections = subprocess.run([readelf, "-S", "-W", library], check=True, capture_output=True,
                              text=True).stdout
    index = next(line.split("]")[0].strip(" [") for line in sections.splitlines()
                 if " .vek.type " in line)
    # Zero-sized symbols at the section's start mark the end of the section before it
    # (such as the C runtime's __TMC_END__); any other symbol would name part of it.
    named = [line for line in symbols.splitlines()
             if line.split()[6:7] == [index] and line.split()[2] != "0"]
    if named:
        fail(f"symbols name the section: {named}")
    print("ok: .vek.type is 517 bytes, PROGBITS, WA, aligned 32, as laid out")


if __name__ == "__main__":
    main()
