#!/usr/bin/env python3
"""Prints the figures that the fault and power-cut suites record
(GoogleTest's RecordProperty), from the XML records of a test run: one line
per case and a total per suite. Fails where a suite that must have run
recorded nothing.

Usage: tests/support/print_figures.py RECORDS-FOLDER SUITE...
where SUITE is FaultInjection, PowerCuts or Win32FaultInjection."""

import pathlib
import sys
import xml.etree.ElementTree as ET


def recorded_cases(folder):
    """(suite, case name, {property: int}) for each case that recorded figures."""
    for path in sorted(pathlib.Path(folder).rglob("*.xml")):
        for case in ET.parse(path).getroot().iter("testcase"):
            figures = {p.get("name"): p.get("value") for p in case.iter("property")}
            # Older GoogleTest writes the properties as attributes.
            for key, value in case.attrib.items():
                if key not in ("name", "status", "result", "time", "timestamp", "classname",
                               "file", "line", "value_param", "type_param"):
                    figures.setdefault(key, value)
            figures = {k: int(v) for k, v in figures.items() if v.isdigit()}
            if figures:
                suite = case.get("classname", "").split("/")[-1]
                yield suite, case.get("name").split("/")[-1], figures


def main():
    folder, suites = sys.argv[1], sys.argv[2:]
    cases = list(recorded_cases(folder))
    status = 0
    for suite in suites:
        chosen = [(name, figures) for s, name, figures in cases if s == suite]
        if not chosen:
            print(f"{suite}: no figures recorded")
            status = 1
            continue
        totals = {}
        for name, figures in chosen:
            shown = {k: v for k, v in figures.items() if k != "careless"}
            print(f"{suite} {name}: " + ", ".join(f"{v} {k}" for k, v in shown.items())
                  + (" (a careless writer: its violations must be caught)"
                     if figures.get("careless") else ""))
            if figures.get("careless"):
                totals["violations of the careless writers caught"] = (
                    totals.get("violations of the careless writers caught", 0)
                    + figures.get("violations", 0))
                continue
            for key, value in figures.items():
                if key != "careless":
                    totals[key] = totals.get(key, 0) + value
        print(f"{suite} totals ({len(chosen)} cases): "
              + ", ".join(f"{v} {k}" for k, v in totals.items()))
    return status


if __name__ == "__main__":
    sys.exit(main())
