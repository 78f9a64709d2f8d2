"""Tests of the generator's naming rules, loader checks and the model files."""

import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

from stagegen import emit, model, names  # noqa: E402

MODEL_FILES = [ROOT / "model" / "Stage.toml", ROOT / "model" / "FatalError.toml"]


class NamesTest(unittest.TestCase):
    def test_member_families(self):
        cases = [
            (names.mutator, "stageClass", "stageClassIs"),
            (names.hook, "stageClass", "onStageClass"),
            (names.immediate_hook, "enabled", "onEnabledvekImmediate"),
            (names.entry_class, "doNotStartStage", "VekDoNotStartStage"),
            (names.raw_creator, "instStatus", "newInstStatus"),
            (names.deleter, "enabled", "enabledDel"),
            (names.delete_all, "enabled", "enabledDelAll"),
            (names.notifier, "enabled", "enabledNotify"),
            (names.enqueue, "log", "logEnq"),
            (names.dequeue, "log", "logDeq"),
            (names.last_key, "enabled", "enabledLastKey"),
            (names.pending_count, "enabled", "enabledPendingCount"),
            (names.factory, "StageGlobalConfig", "stageGlobalConfigFactory"),
            (names.factory, "FatalError", "fatalErrorFactory"),
            (names.enum_instance, "ResetMode", "ResetModeInstance"),
        ]
        for fn, arg, expected in cases:
            self.assertEqual(fn(arg), expected)


class EmitTest(unittest.TestCase):
    def test_unbound_variable_is_an_error(self):
        with self.assertRaises(KeyError):
            emit.fill("$a$ $b$", a=1)

    def test_cpp_string_escapes(self):
        self.assertEqual(emit.cpp_string('a"\\\n\u00e9'), '"a\\"\\\\\\n\\xc3\\xa9"')


def load_text(text):
    with tempfile.TemporaryDirectory() as d:
        p = Path(d) / "Unit.toml"
        p.write_text(textwrap.dedent(text))
        return model.load([p])


def unit(*types):
    """The text of a unit `U` holding the declarations `types`."""
    return 'unit = "U"\n' + "".join(textwrap.dedent(t) for t in types)


def entity(*attrs, name="T"):
    """The declaration of an entity `name` with the attributes `attrs`, each an inline table."""
    return f'[[types]]\nname = "{name}"\nkind = "entity"\nattrs = [{", ".join(attrs)}]\n'


class LoaderTest(unittest.TestCase):
    def test_declaration_faults_are_refused(self):
        cases = {
            "out of sequence": unit(entity('{ id = 259, name = "a", kind = "scalar", type = "bool", default = false }')),
            "unknown type": unit(entity('{ id = 258, name = "a", kind = "entityRef", type = "Stage::Nope" }')),
            "is not one of": unit(entity('{ id = 258, name = "a", kind = "gizmo", type = "bool" }')),
            "needs a key": unit(entity('{ id = 258, name = "a", kind = "valueCollection", type = "bool" }')),
            "no enumerator": unit(
                """
                [[types]]
                name = "E"
                scope = "T"
                kind = "enum"
                enumerators = [{ name = "x", value = 0 }]
                """,
                entity('{ id = 258, name = "a", kind = "scalar", type = "Stage::T::E", default = "y" }'),
            ),
            "unknown attribute fields": unit(
                entity('{ id = 258, name = "a", kind = "scalar", type = "bool", default = false, colour = 1 }')
            ),
        }
        for expected, text in cases.items():
            with self.subTest(expected):
                with self.assertRaisesRegex(model.ModelError, expected):
                    load_text(text)


class ModelFilesTest(unittest.TestCase):
    """The model files agree with themselves: what the C++ tests cannot see."""

    def setUp(self):
        self.model = model.load(MODEL_FILES)

    def test_units_and_declaration_order(self):
        self.assertEqual(self.model.units, ["Stage", "FatalError"])
        entities = [t.name for t in self.model.types if t.kind == "entity"]
        self.assertEqual(len(entities), 13)
        values = [t.qualified for t in self.model.types if t.kind == "value"]
        self.assertEqual(len(values), 5)
        enums = [t.qualified for t in self.model.types if t.kind == "enum"]
        self.assertEqual(enums, ["Stage::FatalError::ResetMode", "Stage::FatalErrorGlobalConfig::Action"])

    def test_owned_types_are_exactly_the_children(self):
        self.assertEqual(
            self.model.owned_types(),
            {"Stage::EventConfig", "Stage::StageStatus", "Stage::Progress", "Stage::InstanceLog",
             "Stage::InstanceStatus"},
        )

    def test_every_reference_key_names_an_attribute_of_its_target(self):
        for t in self.model.types:
            for a in t.attrs:
                if a.kind == "refCollection" and a.keyAttr != "name":
                    self.model.type(a.type).attr(a.keyAttr)


# The dirty word of every entity type: (attribute, record id, wire kind), bit = position.
REPLICATION = {
    "Stage::EventConfig": [
        ("isNondestructing", 6, "bool"), ("complete", 261, "valueCollection"),
        ("error", 262, "valueCollection"), ("dependency", 263, "valueCollection"),
        ("timeout", 264, "double"), ("critical", 265, "bool"),
        ("autoCompleteTimeout", 266, "double"), ("enableAutoComplete", 267, "bool")],
    "Stage::AgentConfig": [("isNondestructing", 6, "bool"), ("event", 259, "ownedCollection")],
    "Stage::Config": [
        ("isNondestructing", 6, "bool"), ("stageClass", 258, "text"),
        ("application", 259, "text"), ("agentDir", 260, "reference"),
        ("stageTimeoutIsFatal", 261, "bool"), ("enabled", 262, "valueCollection"),
        ("suspended", 263, "valueCollection"), ("globalStageCompletionTimeout", 264, "double"),
        ("resetMode", 265, "enum"), ("reloadCauseDesc", 266, "text")],
    "Stage::StageStatus": [
        ("isNondestructing", 6, "bool"), ("dependency", 259, "valueCollection"),
        ("event", 260, "refCollection"), ("timeout", 261, "double"), ("critical", 262, "bool")],
    "Stage::Progress": [("isNondestructing", 6, "bool"), ("stage", 259, "valueCollection")],
    "Stage::ProgressDir": [("isNondestructing", 6, "bool"), ("progress", 258, "ownedCollection")],
    "Stage::InstanceLog": [
        ("isNondestructing", 6, "bool"), ("logMetadata", 258, "metadata"), ("log", 259, "queue")],
    "Stage::Log": [("isNondestructing", 6, "bool"), ("instanceLog", 258, "ownedCollection")],
    "Stage::InstanceStatus": [
        ("isNondestructing", 6, "bool"), ("activeStage", 259, "refCollection"),
        ("progress", 260, "reference"), ("complete", 261, "bool"), ("suspended", 262, "bool")],
    "Stage::Status": [
        ("isNondestructing", 6, "bool"), ("stage", 258, "ownedCollection"),
        ("instStatus", 259, "ownedCollection"), ("sorted", 260, "bool")],
    "Stage::StageGlobalConfig": [
        ("isNondestructing", 6, "bool"), ("doNotStartStage", 258, "valueCollection")],
    "Stage::FatalError": [
        ("isNondestructing", 6, "bool"), ("requestReboot", 258, "enum"),
        ("rebootReason", 259, "text"), ("reloadCauseDesc", 260, "text")],
    "Stage::FatalErrorGlobalConfig": [("isNondestructing", 6, "bool"), ("action", 258, "enum")],
}


class ReplicationTest(unittest.TestCase):
    def setUp(self):
        self.model = model.load(MODEL_FILES)

    def test_dirty_words_of_every_entity_type(self):
        entities = [t for t in self.model.types if t.kind == "entity"]
        self.assertEqual([t.qualified for t in entities], list(REPLICATION))
        for t in entities:
            got = [(r.name, r.id, r.kind) for r in model.replication(self.model, t)]
            self.assertEqual(got, REPLICATION[t.qualified], t.qualified)
            bits = [r.bit for r in model.replication(self.model, t)]
            self.assertEqual(bits, list(range(len(bits))))

    def test_synced_and_replayed_collections(self):
        config = model.replication(self.model, self.model.type("Stage::Config"))
        self.assertEqual([r.name for r in config if r.synced], ["enabled", "suspended"])
        log = model.replication(self.model, self.model.type("Stage::InstanceLog"))
        self.assertEqual([r.name for r in log if r.replayed], ["log"])
        self.assertFalse(any(r.synced for r in log))

    def test_announced_arguments(self):
        self.assertEqual(model.announced_args(self.model.type("Stage::EventConfig")), ["agent"])
        self.assertEqual(model.announced_args(self.model.type("Stage::Progress")), [])

    def test_replication_faults_are_refused(self):
        cases = {
            "owned collection keyed by text": unit(
                entity('{ id = 258, name = "n", kind = "name", type = "Vek::Name" }', name="C"),
                entity(
                    '{ id = 258, name = "c", kind = "ownedCollection", type = "Stage::C", key = "Vek::String8" }',
                    name="O",
                ),
            ),
            "scalar without a wire form": unit(
                entity('{ id = 258, name = "n", kind = "scalar", type = "unsigned int", default = 0 }', name="E")
            ),
            "too many for the dirty word": unit(
                entity(
                    *(f'{{ id = {258 + i}, name = "a{i}", kind = "scalar", type = "bool", default = false }}'
                      for i in range(32)),
                    name="E",
                )
            ),
        }
        for label, text in cases.items():
            with self.subTest(label):
                with self.assertRaises(model.ModelError):
                    load_text(text)


class AttrLogBackendTest(unittest.TestCase):
    def setUp(self):
        import importlib.util
        spec = importlib.util.spec_from_file_location("attrlog_generate", ROOT / "attrlog" / "generate.py")
        self.backend = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(self.backend)
        self.model = model.load(MODEL_FILES)
        self.out = emit.Output(Path("unused"))
        self.backend.generate(self.model, self.out)

    def test_one_header_and_source_per_entity_type(self):
        entities = [t.name for t in self.model.types if t.kind == "entity"]
        self.assertEqual(sorted(self.out.files),
                         sorted([f"include/Stage/AttrLog/{n}.h" for n in entities] +
                                [f"src/AttrLog/{n}.cpp" for n in entities]))

    def test_members_carry_the_names_of_their_attributes(self):
        config = self.out.files["include/Stage/AttrLog/Config.h"]
        for member in ["vekIsIsNondestructingDirtyIs", "vekIsStageClassDirtyIs", "vekEnabledHasSyncedIs",
                       "class VekVekIsEnabledDirty", "vekIsSuspendedDirtyDel", "vekHandleEnabledSerializeSing",
                       "bool vekHandleReloadCauseDescSerialize()", "virtual void onAgentDir()"]:
            self.assertIn(member, config)
        agent = self.out.files["include/Stage/AttrLog/AgentConfig.h"]
        for member in ["eventNboAttrLogAdapterIs", "eventNboAttrLogAdapterDel", "eventNboAttrLogAdapter(",
                       "vekHandleEventSerializeColl", "virtual void onEvent(Vek::Name key)"]:
            self.assertIn(member, agent)
        source = self.out.files["src/AttrLog/EventConfig.cpp"]
        self.assertIn('orphanAnnouncement(*this, "Stage::EventConfig", e.ptr(), e->agent())', source)
        self.assertIn("creationReplay(*this, {261, 262, 263})", source)
        self.assertIn("{6, false}, {261, true}, {262, true}, {263, true}, {264, false}", source)

    def test_no_unbound_template_text_reaches_the_output(self):
        for rel, text in self.out.files.items():
            self.assertNotRegex(text, r"\$[A-Za-z_]+\$", rel)


class DriverTest(unittest.TestCase):
    """The driver run as the README gives it: python3 tools/stagegen ..."""

    def run_driver(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, str(ROOT / "tools" / "stagegen"), *args],
                              capture_output=True, text=True, cwd=ROOT, timeout=60)

    def test_generates_into_the_output_folder(self):
        with tempfile.TemporaryDirectory() as out:
            r = self.run_driver("--backend", "model", "--out", out, *map(str, MODEL_FILES))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue((Path(out) / "include" / "Stage" / "Stage.h").is_file())

    def test_bad_arguments_give_a_usage_line_not_a_traceback(self):
        with tempfile.TemporaryDirectory() as d:
            not_toml = Path(d) / "bad.toml"
            not_toml.write_text("this is not toml\n")
            missing = Path(d) / "none.toml"
            # Each case with the file its message must name, if any.
            cases = {
                "no arguments": ([], None),
                "unknown back-end": (["--backend", "nothing", "--out", d, str(MODEL_FILES[0])], None),
                "missing model file": (["--backend", "model", "--out", d, str(missing)], missing),
                "model file no TOML": (["--backend", "model", "--out", d, str(MODEL_FILES[0]), str(not_toml)],
                                       not_toml),
            }
            for name, (args, named) in cases.items():
                with self.subTest(name):
                    r = self.run_driver(*args)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn("usage: python3 tools/stagegen", r.stderr)
                    self.assertNotIn("Traceback", r.stderr)
                    if named:
                        self.assertIn(str(named), r.stderr)


if __name__ == "__main__":
    unittest.main()
