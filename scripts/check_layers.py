#!/usr/bin/env python3
"""Refuse an include that breaks the source tree's one rule of dependence.

Every file under src/ belongs to a layer (src/README.md): a layer may include
headers of its own layer, of base/, and of the layers built before it; only py/
knows Python. A thread-local accessor file (*_tls.cpp, built in the TLS descriptor
dialect) holds only thread-locals and one-line functions that return one, so no
descriptor call there runs with anything live in a register. Run by the build, so
a violation fails it with the offending line.
"""
import pathlib
import re
import sys

# The order of building; a layer may use itself and everything before it.
ORDER = ["base", "core", "sidecar", "files", "waits", "coordination", "rings", "adaptive",
         "channels", "link", "versioned", "containers", "sketches", "py"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# The lines an accessor file may hold besides blanks, comments and includes.
ACCESSOR_LINE = re.compile(
    r"^(namespace [\w:]* ?\{|\}  // namespace.*"
    r"|constinit thread_local [\w:<>*& ]+ (t_\w+) = [^;]+;"
    r"|\[\[gnu::noipa\]\] [\w:<>*& ]+ \w+\(\) noexcept \{ return (t_\w+); \})$")


def accessor_faults(rel, lines):
    """Lines of a thread-local accessor file that are not a thread-local or its accessor."""
    faults = []
    for number, line in enumerate(lines, 1):
        text = line.strip()
        if not text or text.startswith("//") or INCLUDE.match(text) or ACCESSOR_LINE.match(text):
            continue
        faults.append(f"{rel}:{number}: an accessor file holds only thread-locals and "
                      f"noipa functions that return one ({text})")
    return faults


def layer_of(rel):
    """The layer of a path relative to src/, or None for a file outside every layer."""
    parts = rel.split("/")
    if parts[0] == "vrel":
        return parts[1] if len(parts) > 2 and parts[1] in ORDER else None
    return parts[0] if parts[0] in ORDER and len(parts) > 1 else None


def main(src):
    src = pathlib.Path(src)
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h"):
            continue
        rel = path.relative_to(src).as_posix()
        own = layer_of(rel)
        if own is None:
            faults.append(f"{rel}: lies outside every layer folder")
            continue
        lines = path.read_text(encoding="utf-8").splitlines()
        if rel.endswith("_tls.cpp"):
            faults += accessor_faults(rel, lines)
        for number, line in enumerate(lines, 1):
            found = INCLUDE.match(line)
            if not found:
                continue
            bracket, target = found.groups()
            if own != "py" and (target == "Python.h" or target.startswith("py/")):
                faults.append(f"{rel}:{number}: only py/ may know Python ({target})")
            if bracket != '"':
                continue
            used = layer_of(target)
            if used is None:
                faults.append(f"{rel}:{number}: {target} lies outside every layer folder")
            elif ORDER.index(used) > ORDER.index(own):
                faults.append(f"{rel}:{number}: {own}/ may not use {used}/ ({target})")
    for fault in faults:
        print(f"layers: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "src"))
