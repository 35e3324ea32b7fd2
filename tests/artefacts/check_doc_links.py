#!/usr/bin/env python3
"""Checks that every link in the project's Markdown docs resolves: each
relative link names a file that exists, and each #anchor a heading of the
file it points into (as GitHub makes anchors: lower case, spaces to
hyphens, punctuation dropped). Links to the web are left alone.

Usage: check_doc_links.py SOURCE_DIR [DOC...]   (the project's docs by default)
"""
import os
import re
import sys

DOCS = ["README.md", "CONTRIBUTING.md", "docs/reliability.md", "docs/windows.md",
        "docs/packaging.md", "bench/README.md", "tests/README.md"]


def anchors(path):
    found = set()
    in_code = False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            in_code = not in_code
        match = re.match(r"^#+ (.*)", line)
        if match and not in_code:
            slug = re.sub(r"[^\w\- ]", "", match.group(1).strip().lower()).replace(" ", "-")
            found.add(slug)
    return found


def main():
    root = sys.argv[1]
    docs = sys.argv[2:] or DOCS
    failures = []
    for doc in docs:
        path = os.path.join(root, doc)
        text = open(path, encoding="utf-8").read()
        text = re.sub(r"`[^`\n]*`", "", text)  # code spans hold no links
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                if file_part else path
            if not os.path.exists(linked):
                failures.append(f"{doc}: the link {target} names no file")
            elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
                failures.append(f"{doc}: the link {target} names no heading there")
    for failure in failures:
        print(failure)
    if failures:
        sys.exit(1)
    print(f"every link in the {len(docs)} Markdown docs resolves")


if __name__ == "__main__":
    main()
