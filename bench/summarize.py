"""Write the summary table and the index at the top of bench/results.md from the sections
below them: one row per benchmark, its first table's own row beside the strongest peer of
that table, with the ratio the section states.

    python bench/summarize.py            # rewrites bench/results.md in place
    python bench/summarize.py --check    # exit 1 when the summary is stale

Every benchmark's `save` (bench/_table.py) runs it after writing its section, so the
summary follows the sections; run it by hand after editing a section.
"""
import pathlib
import re
import sys

RESULTS = pathlib.Path(__file__).with_name("results.md")
START, END = "<!-- summary -->", "<!-- end summary -->"
SECTION = re.compile(r"<!-- (?!end )(?!summary)(\S+) -->\n(.*?)<!-- end \1 -->", re.S)
CAPTION = re.compile(r"^\*\*(.+?)\*\*$", re.M)


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def tables(body):
    """Each table of a section: (caption, rows), a row being its cells."""
    found = []
    lines = body.splitlines()
    for i, line in enumerate(lines):
        match = CAPTION.match(line)
        if not match:
            continue
        rows = []
        for row in lines[i + 1:]:
            if row.startswith("|"):
                if not row.startswith("|---") and not row.startswith("|  |"):
                    rows.append(cells(row))
            elif rows:
                break
        found.append((match.group(1), rows))
    return found


def headline(body):
    """The first table holding one of our rows and a peer compared with it:
    (what was measured, ours, peer, ratio), or None."""
    for caption, rows in tables(body):
        ours = next((r for r in rows if r[0].startswith("ours:")), None)
        peer = next((r for r in rows if not r[0].startswith("ours:") and len(r) > 3 and r[3]), None)
        if ours and peer:
            what = re.sub(r" \((lower|higher) is better[^)]*\)$", "", caption)
            ratio = peer[3]
            if ":" in ratio:  # "ours: Channel, plain: 1.2x faster" names the row it compares
                label, ratio = ratio.rsplit(":", 1)
                ours = next((r for r in rows if r[0] == f"ours: {label.strip()}"), ours)
            ratio = ratio.strip().removeprefix("ours ").strip()
            return what, f"{ours[0].removeprefix('ours: ')}: {ours[1]}", f"{peer[0]}: {peer[1]}", ratio
    return None


def summary(text):
    sections = [(m.group(1), m.group(2)) for m in SECTION.finditer(text)]
    lines = [
        START,
        "## Summary",
        "",
        "One row per benchmark: the first table of its section, our row beside the strongest",
        "peer there (medians; the ratio is ours against that peer). Written by",
        "`bench/summarize.py` from the sections below, which every benchmark run also calls.",
        "",
        "| benchmark | measured | ours | peer | ratio |",
        "|---|---|---|---|---|",
    ]
    for name, body in sections:
        head = headline(body)
        link = f"[{name}](#{name})"
        if head:
            what, ours, peer, ratio = head
            lines.append(f"| {link} | {what} | {ours} | {peer} | {ratio} |")
        else:
            lines.append(f"| {link} | (no peer in this run) | | | |")
    lines += ["", "Sections: " + ", ".join(f"[{name}](#{name})" for name, _ in sections) + ".", "", END]
    return "\n".join(lines)


def refreshed(text):
    block = summary(text)
    if START in text and END in text:
        head, rest = text.split(START, 1)
        return head + block + rest.split(END, 1)[1]
    first = text.find("<!-- ")
    if first < 0:
        return text.rstrip("\n") + "\n\n" + block + "\n"
    return text[:first] + block + "\n\n" + text[first:]


def refresh(path=RESULTS):
    text = path.read_text()
    new = refreshed(text)
    if new != text:
        path.write_text(new)


def main(argv):
    if "--check" in argv:
        text = RESULTS.read_text()
        if refreshed(text) != text:
            print("bench/results.md: the summary is stale; run python bench/summarize.py", file=sys.stderr)
            return 1
        return 0
    refresh()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
