#!/usr/bin/env python3.14
"""Checks the relative links of README.md and every Markdown page under docs/.

A link fails when the file it names does not exist (or lies outside the repository, where no
reader of the repository can follow it), or when its #anchor matches no heading of the Markdown
file it points into (the same file for a bare #anchor). Anchors follow GitHub's rules: the heading's
text in lower case, every character other than a letter, digit, space, '-' or '_' dropped, each
space turned into '-', and "-1", "-2", ... appended to repeated headings. An HTML element with an
id (or an <a name>) is an anchor too.

Links inside fenced code blocks and code spans are not links and are skipped; links with a scheme
(https:, mailto:, ...) are not fetched. Prints each failure as FILE:LINE and exits 1 if there is any.

Usage: scripts/check_links.py [ROOT]   (ROOT defaults to the repository this script lives in)
"""

from __future__ import annotations

import re
import sys
import urllib.parse
from pathlib import Path

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
CODE_SPAN = re.compile(r"(?<!`)(`+)(?!`)(.+?)(?<!`)\1(?!`)", re.DOTALL)
# [text](destination "title") and ![alt](destination): the text may hold one level of brackets and
# span lines; the destination is <...> or a run without spaces (balanced parentheses allowed).
INLINE_LINK = re.compile(
    r"!?\[(?:[^\[\]\\]|\\.|\[[^\[\]]*\])*\]"
    r"\(\s*(<[^<>\n]*>|(?:[^\s()\\]|\\.|\([^\s()]*\))+)(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^()]*\)))?\s*\)"
)
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:[ \t]*(<[^<>\n]*>|\S+)", re.MULTILINE)
HTML_LINK = re.compile(r"<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*(?:\"([^\"]*)\"|'([^']*)')", re.IGNORECASE)
HTML_ANCHOR = re.compile(r"<[a-z][^>]*?\b(?:id|name)\s*=\s*(?:\"([^\"]*)\"|'([^']*)')", re.IGNORECASE)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def blank(match: re.Match[str]) -> str:
    """The matched text with every character but the line breaks turned into a space."""
    return re.sub(r"[^\n]", " ", match.group(0))


def without_code(text: str) -> str:
    """The text with fenced code blocks and code spans blanked out, line numbers kept."""
    lines = text.split("\n")
    fence = None
    for i, line in enumerate(lines):
        opening = FENCE.match(line)
        if fence is None:
            if opening:
                fence = opening.group(1)
                lines[i] = ""
        else:
            if opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence) \
                    and line.strip() == opening.group(1):
                fence = None
            lines[i] = ""
    return CODE_SPAN.sub(blank, "\n".join(lines))


def slug(heading: str) -> str:
    """GitHub's anchor for a heading's Markdown text."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link or image counts as its text
    text = re.sub(r"<[^>]+>", "", text)  # HTML tags are not text
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(text: str) -> set[str]:
    """Every anchor a Markdown file defines: its headings' slugs and its HTML ids."""
    found: set[str] = set()
    seen: dict[str, int] = {}

    def add_heading(title: str) -> None:
        base = slug(title)
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")

    lines = without_code(text).split("\n")
    for i, line in enumerate(lines):
        heading = ATX_HEADING.match(line)
        if heading:
            add_heading(heading.group(2) or "")
        elif i > 0 and lines[i - 1].strip() and SETEXT_UNDERLINE.match(line) \
                and not ATX_HEADING.match(lines[i - 1]) and not lines[i - 1].lstrip().startswith(("-", "*", "|", ">")):
            add_heading(lines[i - 1])
    for match in HTML_ANCHOR.finditer(text):
        found.add(match.group(1) if match.group(1) is not None else match.group(2))
    return found


def links(text: str) -> list[tuple[int, str]]:
    """(line, destination) of every link and image of a Markdown file, code excluded."""
    plain = without_code(text)
    found = []
    for pattern in (INLINE_LINK, REFERENCE_DEFINITION, HTML_LINK):
        for match in pattern.finditer(plain):
            group = 1 if match.group(1) is not None else 2
            destination = match.group(group).strip()
            if destination.startswith("<") and destination.endswith(">"):
                destination = destination[1:-1]
            found.append((plain.count("\n", 0, match.start(group)) + 1, destination))
    return sorted(found)


def check(root: Path) -> tuple[list[str], int, int]:
    """The failures (FILE:LINE: reason), the number of links and of files checked."""
    root = root.resolve()
    pages = [root / "README.md", *sorted((root / "docs").rglob("*.md"))]
    anchor_cache: dict[Path, set[str]] = {}

    def anchors_of(path: Path) -> set[str]:
        if path not in anchor_cache:
            anchor_cache[path] = anchors(path.read_text(encoding="utf-8"))
        return anchor_cache[path]

    failures = []
    checked = 0
    for page in pages:
        if not page.is_file():
            failures.append(f"{page.relative_to(root)}: missing")
            continue
        for line, destination in links(page.read_text(encoding="utf-8")):
            if SCHEME.match(destination) or destination.startswith("//"):
                continue  # external: not fetched
            checked += 1
            where = f"{page.relative_to(root)}:{line}: link {destination}"
            path_part, _, fragment = destination.partition("#")
            path_part = urllib.parse.unquote(path_part.split("?", 1)[0])
            fragment = urllib.parse.unquote(fragment)
            if path_part.startswith("/"):
                target = (root / path_part.lstrip("/")).resolve()
            elif path_part:
                target = (page.parent / path_part).resolve()
            else:
                target = page
            if not target.is_relative_to(root):
                failures.append(f"{where}: points outside the repository")
                continue
            if not target.exists():
                failures.append(f"{where}: {target.relative_to(root)} does not exist")
                continue
            if fragment and target.suffix.lower() == ".md" and target.is_file():
                if fragment not in anchors_of(target):
                    failures.append(f"{where}: no heading of {target.relative_to(root)} has the anchor #{fragment}")
    return failures, checked, len(pages)


def main() -> int:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    failures, checked, files = check(root)
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        print(f"check-links: {len(failures)} broken link(s)", file=sys.stderr)
        return 1
    print(f"check-links: {checked} relative links in {files} files resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main())
