#!/usr/bin/env python3
"""Prints the test cases the GoogleTest suites skipped, read from the XML reports that scripts/test
has them write, one folder per build: each case by its full name, its program and its build, with
the reason it gave. Under --gtest_brief=1 a skipped case shows nowhere else, and a skip outside CI
must not pass unseen.

    skipped.py BUILD=FOLDER …"""

import pathlib
import sys
import xml.etree.ElementTree as ElementTree


def reason(skipped):
    """The message the case skipped with, without the file and line GoogleTest puts before it."""
    text = skipped.get("message") or skipped.text or ""
    first, _, rest = text.partition("\n")
    if ":" in first and first.rsplit(":", 1)[1].isdigit():
        text = rest
    return " ".join(text.split()) or "no reason given"


def skipped_cases(build, folder):
    for report in sorted(pathlib.Path(folder).glob("*.xml")):
        try:
            cases = list(ElementTree.parse(report).iter("testcase"))
        except ElementTree.ParseError as error:
            yield f"the report {report} cannot be read ({error}); its skipped cases are not known"
            continue
        for case in cases:
            skipped = case.find("skipped")
            if skipped is not None:
                name = f"{case.get('classname')}.{case.get('name')}"
                yield f"{name} ({report.stem}, {build}): {reason(skipped)}"


def main():
    lines = []
    for argument in sys.argv[1:]:
        build, _, folder = argument.partition("=")
        lines += skipped_cases(build, folder)
    if not lines:
        print("== skipped cases: none")
        return 0
    print("== skipped cases")
    for line in lines:
        print(f"   {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
