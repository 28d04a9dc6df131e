"""What `make test` prints of its two suites: ctest's failures in full but its passes only
counted, and at the end one line that sums up both suites.

    test_report.py ctest CTEST_COMMAND...                  runs ctest, printing all but the lines of
                                                           tests that start or pass; exits as ctest does
    test_report.py summary CTEST_REPORT PYTEST_REPORT      prints the line that sums up both suites,
                                                           counted from their JUnit reports
"""

import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

# ctest's lines for a test that starts and for one that passed. The rest (a failure with its
# output, the totals, the names of the failed tests) is printed as ctest writes it.
PASS_LINE = re.compile(r"\s+Start\s+\d+: .*|\s*\d+/\d+ Test\s+#\d+: .* Passed\s+[\d.]+ sec")


def run_ctest(command: list[str]) -> int:
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace") as ctest:
        assert ctest.stdout is not None
        for line in ctest.stdout:
            if not PASS_LINE.fullmatch(line.rstrip("\n")):
                print(line, end="", flush=True)
    return ctest.returncode


def counts(report: Path) -> str:
    """"N passed, M failed, K skipped" from a JUnit report (ctest's or pytest's), leaving out
    the counts that are 0 except the passes."""
    if not report.is_file():
        return "not run"
    root = ElementTree.parse(report).getroot()
    suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
    total = {key: sum(int(suite.get(key, 0)) for suite in suites) for key in ("tests", "failures", "errors", "skipped")}
    failed = total["failures"] + total["errors"]
    parts = [(total["tests"] - failed - total["skipped"], "passed"), (failed, "failed"), (total["skipped"], "skipped")]
    return ", ".join(f"{number} {word}" for number, word in parts if number or word == "passed")


def main(command: str, *arguments: str) -> int:
    if command == "ctest":
        return run_ctest(list(arguments))
    if command == "summary":
        cpp, python = map(Path, arguments)
        print(f"==> C++: {counts(cpp)}; Python: {counts(python)}")
        return 0
    sys.exit(f"unknown command {command!r}: ctest or summary")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
