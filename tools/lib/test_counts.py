#!/usr/bin/env python3
"""What a test run passed, failed and skipped, and why each skip was taken.

    test_counts.py junit FILE   CTest's JUnit file (ctest --output-junit)
    test_counts.py gtest FILE   GoogleTest's XML (--gtest_output=xml:FILE)
    test_counts.py tap FILE     node --test's output (TAP, or its spec reporter)

Prints "PASSED FAILED SKIPPED" on the first line, then one line per skipped
test: its name, a tab, and the reason it gave ("" when it gave none). A test
that did not run for any other reason (disabled, not built) is a skip with
no reason. GoogleTest writes a skip's reason after "<file>:<line>: Skipped".
"""
import re
import sys
import xml.etree.ElementTree as ElementTree


def gtest_reason(output):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if re.search(r":\d+: Skipped$", line) or line == "Skipped":
            reason = []
            for rest in lines[i + 1:]:
                if rest.startswith("[  SKIPPED ]"):
                    break
                reason.append(rest.strip())
            return " ".join(r for r in reason if r)
    return ""


def junit(path):
    passed, failed, skips = 0, 0, []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        status = case.get("status", "")
        if status == "run":
            passed += 1
        elif status == "fail" or case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        else:
            out = case.find("system-out")
            reason = gtest_reason(out.text or "") if out is not None else ""
            skips.append((case.get("name", "?"), reason))
    return passed, failed, skips


def gtest(path):
    passed, failed, skips = 0, 0, []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        name = case.get("classname", "?") + "." + case.get("name", "?")
        skipped = case.find("skipped")
        if case.find("failure") is not None:
            failed += 1
        elif skipped is not None or case.get("result") == "skipped" or case.get("status") == "notrun":
            # "file:line" then the reason, on the lines after it.
            message = skipped.get("message", "") if skipped is not None else ""
            skips.append((name, " ".join(message.splitlines()[1:]).strip()))
        else:
            passed += 1
    return passed, failed, skips


def tap(path):
    passed, failed, skips = 0, 0, []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            # TAP: "ok 3 - name # SKIP reason" (subtests, indented, count too).
            m = re.match(r"^\s*(not ok|ok) \d+ - (.*?)(?: # (SKIP|TODO)\b\s*(.*))?$", line)
            if m:
                if m.group(3) == "SKIP":
                    skips.append((m.group(2), m.group(4).strip()))
                elif m.group(1) == "ok":
                    passed += 1
                else:
                    failed += 1
                continue
            # Node's human-readable reporter: "﹣ name (1ms) # reason".
            m = re.match(r"^\s*\uFE63 (.*?) \([\d.]+m?s\)(?: # (.*))?$", line)
            if m:
                skips.append((m.group(1), (m.group(2) or "").strip()))
    return passed, failed, skips


def main():
    kind, path = sys.argv[1:3]
    passed, failed, skips = {"junit": junit, "gtest": gtest, "tap": tap}[kind](path)
    print(passed, failed, len(skips))
    for name, reason in skips:
        print(f"{name}\t{reason}")


main()
