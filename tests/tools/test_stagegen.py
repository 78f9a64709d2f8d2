"""Tests of the generator's naming rules, loader checks and the model files."""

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


class LoaderTest(unittest.TestCase):
    def test_declaration_faults_are_refused(self):
        cases = {
            "out of sequence": """
                unit = "U"
                [[types]]
                name = "T"
                kind = "entity"
                attrs = [{ id = 259, name = "a", kind = "scalar", type = "bool", default = false }]
            """,
            "unknown type": """
                unit = "U"
                [[types]]
                name = "T"
                kind = "entity"
                attrs = [{ id = 258, name = "a", kind = "entityRef", type = "Stage::Nope" }]
            """,
            "is not one of": """
                unit = "U"
                [[types]]
                name = "T"
                kind = "entity"
                attrs = [{ id = 258, name = "a", kind = "gizmo", type = "bool" }]
            """,
            "needs a key": """
                unit = "U"
                [[types]]
                name = "T"
                kind = "entity"
                attrs = [{ id = 258, name = "a", kind = "valueCollection", type = "bool" }]
            """,
            "no enumerator": """
                unit = "U"
                [[types]]
                name = "E"
                scope = "T"
                kind = "enum"
                enumerators = [{ name = "x", value = 0 }]
                [[types]]
                name = "T"
                kind = "entity"
                attrs = [{ id = 258, name = "a", kind = "scalar", type = "Stage::T::E", default = "y" }]
            """,
            "unknown attribute fields": """
                unit = "U"
                [[types]]
                name = "T"
                kind = "entity"
                attrs = [{ id = 258, name = "a", kind = "scalar", type = "bool", default = false, colour = 1 }]
            """,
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


if __name__ == "__main__":
    unittest.main()
