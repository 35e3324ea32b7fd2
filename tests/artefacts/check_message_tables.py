#!/usr/bin/env python3
"""Checks that the docs cannot drift from the tools' messages: each message
table lists every message a tool prints, with the status it ends with, and
lists nothing else. The tools' own table is the block between
"message-table begin" and "message-table end" in tools/TOOL/main.cpp: its
texts are the messages (a failure's ends with a line break, the report's
does not; a "%s" in one, a file's name, is NAME in the docs), and
failure_status their status. Checked against:
  - README.md: the table in each tool's section ("## tilepatch", ...), its
    status as a POSIX shell shows it (255 for -1);
  - man/TOOL.1.in: the EXIT STATUS section (and, for a report, the page);
  - packaging/README-windows.txt: the "Messages and exit status" table,
    its status as %ERRORLEVEL% shows it;
  - tests/support/tool_facts.h: each tool's facts for the tests (its
    report, its failure messages, its failure status as a shell shows it);
  - README.md's row for tilepatch's key wait ended by a signal: the
    statuses a shell shows (128 + the signal) of the signals that
    platform/key_wait_posix.cpp handles and that end the tool.
A failure names the file that holds the text to mend.

Usage: check_message_tables.py SOURCE_DIR
"""
import re
import sys

TOOLS = ("tilepatch", "zerofill")
failures = []


def fail(path, message):
    failures.append(f"{path}: {message}")


def tool_table(root, tool):
    """The tool's messages, each with the status it ends with."""
    path = f"{root}/tools/{tool}/main.cpp"
    text = open(path, encoding="utf-8").read()
    block = text.split("// message-table begin")[1].split("// message-table end")[0]
    status = int(re.search(r"failure_status = (-?\d+)", block).group(1))
    table = {}
    for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', block):
        text = literal.encode().decode("unicode_escape")
        if " " not in text:
            continue  # a file name
        # A message that names a file says NAME in the docs.
        table[text.rstrip("\n").replace("%s", "NAME")] = status if text.endswith("\n") else 0
    return table


def shell_status(status):
    return status & 0xFF


def check_readme(root, tool, table):
    path = f"{root}/README.md"
    text = open(path, encoding="utf-8").read()
    start = text.find(f"\n## {tool}\n")
    if start < 0:
        fail(path, f"has no section ## {tool}")
        return
    end = text.find("\n## ", start + 1)
    section = text[start:end if end > 0 else len(text)]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2 or not cells[0].startswith("`"):
            continue
        rows[cells[0].split("`")[1]] = cells[1]
    for message, status in table.items():
        if message not in rows:
            fail(path, f"## {tool}'s table lacks `{message}`")
        elif not rows[message].startswith(str(shell_status(status))):
            fail(path, f"## {tool}'s table gives `{message}` the status {rows[message]}, "
                       f"not {shell_status(status)}")
    for message in rows:
        if message not in table:
            fail(path, f"## {tool}'s table lists `{message}`, which {tool} never prints")


def check_manual_page(root, tool, table):
    path = f"{root}/man/{tool}.1.in"
    page = open(path, encoding="utf-8").read()
    section = page.split(".SH EXIT STATUS")[1].split("\n.SH ")[0]
    entries = []
    for line in section.splitlines():
        if line.startswith(".BR "):
            entries += [t for t in re.findall(r'"([^"]*)"', line) if t.strip(" ,")]
        elif line.startswith(".B "):
            entries.append(line[3:].strip().strip('"'))
    statuses = {e for e in entries if re.fullmatch(r"\\?-?\d+", e)}
    messages = [e for e in entries if e not in statuses]
    for message, status in table.items():
        if status == 0:
            if f".B {message}\n" not in page:
                fail(path, f"does not give the report {message}")
        elif message not in messages:
            fail(path, f"EXIT STATUS lacks {message}")
    for status in {shell_status(s) for s in table.values()} | {0}:
        if str(status) not in statuses:
            fail(path, f"EXIT STATUS lacks the status {status}")
    for message in messages:
        if message not in table:
            fail(path, f"EXIT STATUS lists {message}, which {tool} never prints")


def check_windows_readme(root, tables):
    path = f"{root}/packaging/README-windows.txt"
    text = open(path, encoding="utf-8").read()
    section = text.split("Messages and exit status")[1].split("\n\n\n")[0]
    rows = {}
    tool = None
    for line in section.splitlines():
        heading = line.strip()
        words = heading.split()
        if heading == "either tool" or (words and words[0] in TOOLS
                                        and (len(words) == 1 or heading.endswith("exit status"))):
            tool = words[0] if words[0] in TOOLS else heading
            continue
        match = re.match(r"^  (\S.*?\S)\s{2,}(-?\d+)\s", line)
        if match and tool in TOOLS and not match.group(1).startswith("("):
            rows[(tool, match.group(1))] = int(match.group(2))
    for tool, table in tables.items():
        for message, status in table.items():
            if (tool, message) not in rows:
                fail(path, f"the {tool} table lacks {message}")
            elif rows[(tool, message)] != status:
                fail(path, f"the {tool} table gives {message} the status "
                           f"{rows[(tool, message)]}, not {status}")
    for tool, message in rows:
        if message not in tables[tool]:
            fail(path, f"the {tool} table lists {message}, which {tool} never prints")


def check_test_facts(root, tables):
    """The tests' tool_facts: `NAME_facts = {"NAME", "TARGET", STDOUT, STATUS,
    REPORT, NAME_messages}`, REPORT a literal or tilepatch_report, and
    `NAME_messages = {MESSAGES...}`."""
    path = f"{root}/tests/support/tool_facts.h"
    text = open(path, encoding="utf-8").read()
    reports = dict(re.findall(r'inline const bytes (\w+) = "((?:[^"\\]|\\.)*)";', text))
    for tool, table in tables.items():
        found = re.search(rf"{tool}_facts = \{{(.*?)\}};", text, re.S)
        listed = re.search(rf"{tool}_messages = \{{(.*?)\}};", text, re.S)
        if not found or not listed:
            fail(path, f"has no {tool}_facts or no {tool}_messages")
            continue
        fields = re.sub(r"//[^\n]*", "", found.group(1))
        status = int(re.search(r'"[^"]*",\s*"[^"]*",\s*\w+,\s*(-?\d+),', fields).group(1))
        report_field = re.search(r'-?\d+,\s*(\w+|"[^"]*"),', fields).group(1)
        report = reports.get(report_field, report_field.strip('"'))
        messages = set(re.findall(r'"([^"]*)"', listed.group(1)))
        failures_in_table = {m for m, st in table.items() if st != 0}
        reports_in_table = {m for m, st in table.items() if st == 0}
        if messages != failures_in_table:
            fail(path, f"{tool}_facts lists {sorted(messages)}, {tool} prints "
                       f"{sorted(failures_in_table)}")
        if {report} - {""} != reports_in_table:
            fail(path, f"{tool}_facts's report is {report!r}, {tool}'s is {sorted(reports_in_table)}")
        wanted = shell_status(next(iter(table[m] for m in failures_in_table)))
        if status != wanted:
            fail(path, f"{tool}_facts's failure status is {status}, not {wanted}")


# The signals the key wait may handle, as Linux numbers them; SIGTSTP
# suspends the tool and ends nothing.
SIGNAL_NUMBERS = {"SIGHUP": 1, "SIGINT": 2, "SIGQUIT": 3, "SIGTERM": 15}


def check_signal_row(root):
    source = f"{root}/platform/key_wait_posix.cpp"
    handled = re.search(r"handled_signals\[\] = \{([^}]*)\}", open(source).read())
    if not handled:
        fail(source, "has no handled_signals")
        return
    ending = {SIGNAL_NUMBERS[name.strip()] + 128 for name in handled.group(1).split(",")
              if name.strip() in SIGNAL_NUMBERS}
    path = f"{root}/README.md"
    row = re.search(r"^\| nothing more after the report \| ([\d, ]+) \|", open(path).read(), re.M)
    if not row:
        fail(path, "## tilepatch's table has no row for a key wait ended by a signal")
        return
    said = {int(n) for n in row.group(1).split(",")}
    if said != ending:
        fail(path, f"the key wait's signal row says {sorted(said)}, the code ends with "
                   f"{sorted(ending)} ({source})")


def main():
    root = sys.argv[1]
    tables = {tool: tool_table(root, tool) for tool in TOOLS}
    for tool, table in tables.items():
        check_readme(root, tool, table)
        check_manual_page(root, tool, table)
    check_windows_readme(root, tables)
    check_test_facts(root, tables)
    check_signal_row(root)
    for failure in failures:
        print(failure)
    if failures:
        sys.exit(1)
    print(f"every message table lists the {sum(map(len, tables.values()))} messages, "
          "with their statuses")


if __name__ == "__main__":
    main()
