#!/usr/bin/env python3
"""The test script's passes (scripts/lib/test-passes.sh) against a small ctest project of their own.

Each case is a ctest world: a fixture's set-up and tests of a retried label ("standin") and of
another ("core") that fail a given number of times before they pass. The passes must retry what
failed under the retried labels and everything that did not run, never a failed unit test, and end
with a line that counts what ran; they fail the run whenever a registered test did not run.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PASSES = os.path.join(HERE, "..", "lib", "test-passes.sh")

# name: (labels, fails before passing (-1: always), needs the fixture, is the fixture's set-up)
Test = tuple


def project(folder, tests):
    """Writes and configures a ctest project whose tests fail as `tests` says; returns its build folder."""
    lines = ["cmake_minimum_required(VERSION 3.25)", "project(passes NONE)", "enable_testing()"]
    for name, (labels, failures, needs_fixture, is_setup) in tests.items():
        # Each run adds a line to the test's own tally; it fails while the tally is within `failures`.
        tally = os.path.join(folder, "tallies", name)
        script = (f'echo run >> "{tally}"; '
                  f'n=$(wc -l < "{tally}"); '
                  f'[ {failures} -ge 0 ] && [ "$n" -gt {failures} ]')
        lines.append(f"add_test(NAME {name} COMMAND sh -c [==[{script}]==])")
        properties = [f'LABELS "{";".join(labels)}"']
        if needs_fixture:
            properties.append("FIXTURES_REQUIRED service")
        if is_setup:
            properties.append("FIXTURES_SETUP service")
        lines.append(f"set_tests_properties({name} PROPERTIES {' '.join(properties)})")
    os.makedirs(os.path.join(folder, "tallies"))
    source = os.path.join(folder, "source")
    os.makedirs(source)
    with open(os.path.join(source, "CMakeLists.txt"), "w", encoding="utf-8") as listing:
        listing.write("\n".join(lines) + "\n")
    build = os.path.join(folder, "build")
    configured = subprocess.run(["cmake", "-S", source, "-B", build], capture_output=True, text=True)
    if configured.returncode != 0:
        raise AssertionError(f"the project does not configure:\n{configured.stdout}{configured.stderr}")
    return build


def runs(folder, name):
    try:
        with open(os.path.join(folder, "tallies", name), encoding="utf-8") as tally:
            return len(tally.readlines())
    except FileNotFoundError:
        return 0


def run_passes(build, folder):
    script = textwrap.dedent(f"""\
        source "{PASSES}"
        jobs=2 retried='standin|x11' excluded='' selection=()
        run_test_passes --test-dir "{build}"
        """)
    environment = dict(os.environ, TMPDIR=folder)
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, env=environment)
    return done.returncode, done.stdout + done.stderr


FIXTURE = ("standin.start", (["standin"], 0, False, True))


class TestPasses(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kv-test-passes-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_each_world_ends_as_a_person_reading_the_run_expects(self):
        # (what happens, the tests, the exit status, the closing line's counts, the runs each test saw)
        cases = [
            ("everything passes",
             {"standin.start": (["standin"], 0, False, True), "room": (["standin"], 0, True, False),
              "parse": (["core"], 0, False, False)},
             0, "3 registered, 3 ran, 3 passed (0 on a retry), 0 failed, 0 skipped by their own check, 0 not run",
             {"standin.start": 1, "room": 1, "parse": 1}),
            # Every test that needs the fixture went unrun in the first pass; the retry runs them.
            ("the fixture's set-up fails once",
             {"standin.start": (["standin"], 1, False, True), "room": (["standin"], 0, True, False),
              "rooms": (["standin"], 0, True, False), "parse": (["core"], 0, False, False)},
             0, "4 registered, 4 ran, 4 passed (3 on a retry), 0 failed, 0 skipped by their own check, 0 not run",
             {"standin.start": 2, "room": 1, "rooms": 1, "parse": 1}),
            ("the fixture's set-up always fails",
             {"standin.start": (["standin"], -1, False, True), "room": (["standin"], 0, True, False),
              "parse": (["core"], 0, False, False)},
             1, "3 registered, 2 ran, 1 passed (0 on a retry), 1 failed, 0 skipped by their own check, 1 not run",
             {"standin.start": 3, "room": 0, "parse": 1}),
            ("a test of a retried label fails once",
             {"window": (["x11"], 1, False, False), "parse": (["core"], 0, False, False)},
             0, "2 registered, 2 ran, 2 passed (1 on a retry), 0 failed, 0 skipped by their own check, 0 not run",
             {"window": 2, "parse": 1}),
            # A unit test that fails once is a fault: it is not run again.
            ("a unit test fails once",
             {"window": (["x11"], 0, False, False), "parse": (["core"], 1, False, False)},
             1, "2 registered, 2 ran, 1 passed (0 on a retry), 1 failed, 0 skipped by their own check, 0 not run",
             {"window": 1, "parse": 1}),
        ]
        for what, tests, status, counts, expected_runs in cases:
            with self.subTest(what):
                folder = os.path.join(self.folder, re.sub(r"\W+", "-", what))
                os.makedirs(folder)
                build = project(folder, tests)
                returned, output = run_passes(build, folder)
                self.assertEqual(returned, status, output)
                closing = [line for line in output.splitlines() if line.startswith("test: ") and "registered" in line]
                self.assertEqual(closing, [f"test: {counts}"], output)
                self.assertEqual({name: runs(folder, name) for name in tests}, expected_runs, output)
                # The records of the passes are removed with the run.
                self.assertEqual([entry for entry in os.listdir(folder) if entry.startswith("kv-test-results-")], [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
