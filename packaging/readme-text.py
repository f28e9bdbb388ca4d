#!/usr/bin/env python3
"""README.md as plain text for Notepad: headings underlined, paragraphs and
list items wrapped at 76 columns, tables as lists, code kept and indented,
the Markdown marks taken away, lines ended with CRLF.

    readme-text.py README.md README.txt
"""
import re
import sys
import textwrap

WIDTH = 76


def inline(text):
    """The text without Markdown's inline marks."""
    text = text.replace("\\|", "|")
    text = re.sub(r"`([^`]*)`", r"\1", text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text)
    text = re.sub(r"(?<![\w*])\*([^*\s][^*]*)\*(?![\w*])", r"\1", text)
    return text


def wrapped(text, first="", rest=""):
    return textwrap.wrap(inline(text), WIDTH, initial_indent=first, subsequent_indent=rest,
                         break_long_words=False, break_on_hyphens=False) or [first.rstrip()]


def code_line(line):
    """A line of code, broken where it is too long, the shell's way."""
    out = []
    indent = len(line) - len(line.lstrip())
    while len(line) > WIDTH:
        cut = line.rfind(" ", indent + 1, WIDTH - 1)
        if cut <= indent:
            break
        out.append(line[:cut] + " \\")
        line = " " * (indent + 4) + line[cut + 1:]
    out.append(line)
    return out


def cells(row):
    return [c.strip() for c in re.split(r"(?<!\\)\|", row.strip().strip("|"))]


def convert(md):
    out = []
    lines = md.split("\n")
    i = 0

    def blank():
        if out and out[-1] != "":
            out.append("")

    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
            continue
        heading = re.match(r"^(#+)\s+(.*)$", line)
        if heading:
            level, title = len(heading.group(1)), inline(heading.group(2)).strip()
            blank()
            if level <= 2 and out:
                out.append("")
            out.append(title)
            out.append(("=" if level == 1 else "-" if level == 2 else "~") * min(len(title), WIDTH))
            out.append("")
            i += 1
            continue
        if line.startswith("    "):
            blank()
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                if lines[i].strip() or (i + 1 < len(lines) and lines[i + 1].startswith("    ")):
                    out.extend(code_line(lines[i].rstrip()))
                i += 1
            out.append("")
            continue
        if line.startswith("|"):
            blank()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(cells(lines[i]))
                i += 1
            for row in rows[2:] if len(rows) > 1 and re.match(r"^[-: ]+$", "".join(rows[1])) else rows:
                out.extend(wrapped(": ".join(c for c in row if c), "- ", "  "))
            out.append("")
            continue
        item = re.match(r"^(\s*)([-*]|\d+\.)\s+(.*)$", line)
        if item:
            blank()
            while i < len(lines) and lines[i].strip():
                m = re.match(r"^(\s*)([-*]|\d+\.)\s+(.*)$", lines[i])
                if not m:
                    break
                mark = m.group(2) if m.group(2)[0].isdigit() else "-"
                text = [m.group(3)]
                i += 1
                while i < len(lines) and lines[i].strip() and not re.match(r"^\s*([-*]|\d+\.)\s", lines[i]) \
                        and not lines[i].startswith("|") and not lines[i].startswith("#"):
                    text.append(lines[i].strip())
                    i += 1
                pad = " " * len(m.group(1))
                out.extend(wrapped(" ".join(text), pad + mark + " ", pad + " " * (len(mark) + 1)))
            out.append("")
            continue
        text = []
        while i < len(lines) and lines[i].strip() and not re.match(r"^(#+\s|\||    )", lines[i]) \
                and not re.match(r"^\s*([-*]|\d+\.)\s", lines[i]):
            text.append(lines[i].strip())
            i += 1
        blank()
        out.extend(wrapped(" ".join(text)))
        out.append("")
    while out and out[-1] == "":
        out.pop()
    return "\r\n".join(out) + "\r\n"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = convert(f.read())
    with open(sys.argv[2], "w", encoding="utf-8", newline="") as f:
        f.write(text)


if __name__ == "__main__":
    main()
