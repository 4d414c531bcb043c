#!/usr/bin/env python3
"""Reads the JUnit records of ctest runs and says what became of each test.

  test-outcomes.py retry [--not-run-only] RECORD...
      the names of the tests that failed or did not run in these records, one a line, ready to be run
      again (a test that skipped itself by its own check is not among them); with --not-run-only, only
      those that did not run
  test-outcomes.py summary --registered NAMES FIRST... [--retried RETRY...]
      the run's closing line, and the names of every test that did not pass in the end (NAMES is a
      file of the registered tests' names, one a line); exits 1 when a test failed, or one that was
      registered, or should have run, did not

ctest writes every test of a run as a <testcase> whose status is "run" (passed), "fail", "notrun"
or "disabled" (which, like a skip, is the test's own word). A "notrun" with a <skipped> message of SKIP_RETURN_CODE or SKIP_REGULAR_EXPRESSION
is the test's own choice (it found what it needs missing); any other "notrun" (a fixture whose set-up
failed, a program that is not there) is a test that should have run and did not.
"""
import sys
import xml.etree.ElementTree as ElementTree

SELF_SKIPPED = ("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION")


def outcomes(path):
    """{test name: 'passed' | 'failed' | 'skipped' | 'not run'} of one record, in its order."""
    found = {}
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"test: the record {path} cannot be read ({error})", file=sys.stderr)
        return None
    for case in root.iter("testcase"):
        status = case.get("status")
        if status == "run":
            outcome = "passed"
        elif status == "fail":
            outcome = "failed"
        elif status == "disabled":
            outcome = "skipped"
        else:
            skipped = case.find("skipped")
            message = skipped.get("message", "") if skipped is not None else ""
            outcome = "skipped" if message.startswith(SELF_SKIPPED) else "not run"
        found[case.get("name")] = outcome
    return found


def merged(paths):
    """The outcomes of several records, a later record's word on a test replacing an earlier one's."""
    result = {}
    for path in paths:
        record = outcomes(path)
        if record is None:
            return None
        result.update(record)
    return result


def retry(paths, wanted):
    record = merged(paths)
    if record is None:
        return 1
    for name, outcome in record.items():
        if outcome in wanted:
            print(name)
    return 0


def summary(registered, first, retried):
    before = merged(first)
    after = merged(retried) if retried else {}
    if before is None or after is None:
        return 1
    final = dict(before)
    final.update(after)
    count = lambda outcome, record: sum(1 for value in record.values() if value == outcome)
    on_retry = [name for name, outcome in after.items() if outcome == "passed" and before.get(name) != "passed"]
    passed = count("passed", final)
    skipped = count("skipped", final)
    failed = sorted(name for name, outcome in final.items() if outcome == "failed")
    not_run = sorted(name for name, outcome in final.items() if outcome == "not run")
    ran = passed + len(failed)
    # A test registered but in no record at all (a run that ended before reaching it) did not run either.
    missing = sorted(name for name in registered if name not in final)
    for name in failed:
        print(f"test: failed: {name}")
    for name in not_run:
        print(f"test: did not run: {name}")
    for name in sorted(on_retry):
        print(f"test: passed on a retry: {name}")
    for name in missing:
        print(f"test: in no record of this run: {name}")
    print(f"test: {len(registered)} registered, {ran} ran, {passed} passed ({len(on_retry)} on a retry), "
          f"{len(failed)} failed, {skipped} skipped by their own check, {len(not_run) + len(missing)} not run")
    return 1 if failed or not_run or missing else 0


def main(arguments):
    if len(arguments) >= 3 and arguments[:2] == ["retry", "--not-run-only"]:
        return retry(arguments[2:], ("not run",))
    if len(arguments) >= 2 and arguments[0] == "retry":
        return retry(arguments[1:], ("failed", "not run"))
    if len(arguments) >= 3 and arguments[0] == "summary" and arguments[1] == "--registered":
        rest = arguments[3:]
        if "--retried" in rest:
            cut = rest.index("--retried")
            first, retried = rest[:cut], rest[cut + 1:]
        else:
            first, retried = rest, []
        try:
            with open(arguments[2], encoding="utf-8") as names:
                # Two tests may share a name (ctest keeps both); each name is counted once.
                registered = list(dict.fromkeys(line.rstrip("\n") for line in names if line.strip()))
        except OSError as error:
            print(f"test: the list of registered tests cannot be read ({error})", file=sys.stderr)
            return 1
        return summary(registered, first, retried)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
