"""End to end: a scripted typing session through the reference client
(tools/client/vellport_client.py) against the server binary and the demo
model, checking the text an editor inserts.

    /usr/bin/python3 tests/client/test_client.py WORKDIR MAKE_TRAINED_MODEL TRAINED_DIR TRAINED_JS_DIR

The model containers (Java and JavaScript) are built from the shipped
weights at test time. Static analysis is off ("nosa") and the time limit
generous, so that the answers follow from the model alone, however busy the
machine.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "client"))
import vellport_client as vc  # noqa: E402

WORKDIR, MAKE_MODEL, TRAINED, TRAINED_JS = sys.argv[1:5]
del sys.argv[1:5]

SOURCE = (
    "import java.util.*;\n"
    "\n"
    "class WordCount {\n"
    "  private final Map<String, Integer> counts = new HashMap<>();\n"
    "\n"
    "  boolean isEmpty() {\n"
    "    return counts.isEm"
)
AFTER = "\n  }\n}\n"
OPTIONS = {"nosa": "true", "timeout": "60000"}
WAIT = 60.0


class ShippedModelTest(unittest.TestCase):
    """Builds the container of the shipped weights in TRAINED_DIR once for
    the class, in a folder of its own (cls.tmp, cls.model), and starts a
    server for each test with that container loaded for EXT and LANG
    (self.server, its log self.log)."""

    TRAINED_DIR = None
    EXT = LANG = "java"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vp-client-")
        subprocess.run([MAKE_MODEL, "--dir", cls.TRAINED_DIR, "--out", os.path.join(cls.tmp, "model")], check=True,
                       stdout=subprocess.DEVNULL)
        cls.model = os.path.join(cls.tmp, "model", "model.bin")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.log = os.path.join(self.tmp, "server.log")
        self.server = vc.Server(os.path.join(WORKDIR, "vellport"), WORKDIR, self.log)
        vc.init(self.server, self.model, self.EXT, self.LANG)

    def tearDown(self):
        self.assertEqual(self.server.close(), 0)


class ClientSessionTest(ShippedModelTest):
    TRAINED_DIR = TRAINED

    def test_typing_session(self):
        editor = vc.Editor(self.server, "java", os.path.join(self.tmp, "WordCount.java"), OPTIONS)
        # The first request sends the whole texts.
        answer = editor.complete(SOURCE, AFTER, WAIT)
        self.assertEqual(answer["current"], "isEm")
        self.assertEqual(vc.inserted_text(answer), ("pty();", ""))
        # One more key: only "p" goes, at the offset of the kept characters.
        answer = editor.complete(SOURCE + "p", AFTER, WAIT)
        self.assertEqual(vc.inserted_text(answer), ("ty();", ""))
        # The user takes it; the next line starts.
        typed = SOURCE + "pty();\n    "
        editor.complete(typed, AFTER, WAIT)
        self.assertEqual(editor.conflicts, 0)
        # The server's texts changed behind the client's back (another file
        # was completed): the fragment conflicts and the whole texts go again.
        other = vc.Editor(self.server, "java", os.path.join(self.tmp, "Other.java"), OPTIONS)
        other.complete("class Other {\n  int n = ", "\n}\n", WAIT)
        answer = editor.complete(SOURCE + "p", AFTER, WAIT)
        self.assertEqual(editor.conflicts, 1)
        self.assertEqual(vc.inserted_text(answer), ("ty();", ""))
        # A chosen ranked word replaces the typed word before the cursor.
        self.assertEqual(answer["sort"][0][1], "isEmpty")
        self.assertEqual(vc.typed_word(SOURCE + "p"), "isEmp")
        self.assertEqual(editor.changed(typed + AFTER, WAIT)["done"], True)

    def test_completion_takes_the_letter_case_of_current(self):
        editor = vc.Editor(self.server, "java", os.path.join(self.tmp, "Loop.java"), OPTIONS)
        before = SOURCE[:SOURCE.index("  boolean")] + "  void print() {\n    for (in"
        answer = editor.complete(before, "\n  }\n}\n", WAIT)
        # "in" is taken as the start of "Integer": current is "In", and the
        # line goes on from "Integer" (the model may offer more of it).
        self.assertEqual((answer["current"], answer["data"][0]), ("In", "teger"))
        text, after = vc.apply_completion(before, answer)
        self.assertTrue(text.startswith(before[:-2] + "Integer"), text)

    def test_cursor_marks_print_the_inserted_text(self):
        out = subprocess.run(
            [sys.executable, os.path.join(ROOT, "tools", "client", "vellport_client.py"),
             "--server", os.path.join(WORKDIR, "vellport"), "--workdir", WORKDIR, "--model", self.model,
             "--file", os.path.join(ROOT, "tools", "demo_model", "WordCount.java"),
             "--option", "nosa=true", "--option", "timeout=60000"],
            check=True, stdout=subprocess.PIPE, text=True, timeout=300).stdout
        lines = dict(line.rsplit(" gives ", 1) for line in out.splitlines())
        gives = {k.strip(): v.strip('"').strip() for k, v in lines.items()}
        self.assertEqual(gives["return counts.isEm\u2038"], "return counts.isEmpty();\u2038")
        # The shipped model offers the diamond and the call; the ">" among the tokens before the
        # cursor does not end the line as a name defined twice.
        self.assertEqual(gives["List<String> result = new ArrayL\u2038"], "List<String> result = new ArrayList<>();\u2038")
        # Brackets owed go after the cursor; here the loop's "}".
        self.assertEqual(gives["for (int i = 0; i < all.length; i\u2038"], "for (int i = 0; i < all.length; i++){\u2038}")

    def test_join_words(self):
        cases = [
            (["new", "ArrayList", "<", ">", "(", ")", ";"], "new ArrayList<>();"),
            (["", "(", ")"], "()"),
            (["pty", "(", ")", ";"], "pty();"),
            (["x", "=", "1"], "x=1"),
            (["return", "\u00e9t\u00e9"], "return \u00e9t\u00e9"),
        ]
        for words, want in cases:
            self.assertEqual(vc.join_words(words), want)


class JavaScriptModelTest(ShippedModelTest):
    """The shipped JavaScript model through the server."""

    TRAINED_DIR = TRAINED_JS
    EXT, LANG = "js", "javascript"

    def test_first_word_of_a_file(self):
        """The first word of a file has no code before it, yet it is
        completed like any other."""
        editor = vc.Editor(self.server, "js", os.path.join(self.tmp, "main.js"), OPTIONS)
        for before in ["co", "// The entry point.\n\nco"]:
            with self.subTest(before=before):
                answer = editor.complete(before, "\nmain();\n", WAIT)
                self.assertEqual(answer["current"], "co")
                self.assertTrue(answer["data"] and answer["data"][0], answer)

    def test_strings(self):
        """A short string is one word of the model: a line that holds one is
        completed whole; inside a string being typed nothing is offered."""
        editor = vc.Editor(self.server, "js", os.path.join(self.tmp, "paths.js"), OPTIONS)
        answer = editor.complete("'use strict';\n\nconst path = requ", "\n", WAIT)
        self.assertEqual(vc.inserted_text(answer), ("ire('path');", ""))
        for before in ["function f(cb) {\n  if (typeof cb === 'fun", "const s = \"a"]:
            with self.subTest(before=before):
                answer = editor.complete(before, "\n}\n", WAIT)
                self.assertEqual((answer["data"], answer["sort"]), ([], []), answer)


if __name__ == "__main__":
    unittest.main()
