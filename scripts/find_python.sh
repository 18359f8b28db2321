#!/usr/bin/env bash
# Print the newest usable CPython: free-threaded 3.14 first, then 3.14, 3.13 ... 3.11.
# Looks on PATH and in pyenv's version directories (pyenv shims answer for
# versions that are installed but not selected, so each candidate is run once).
set -u
candidates=()
for v in 3.14t 3.14 3.13t 3.13 3.12 3.11; do
  candidates+=("python$v")
  for d in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin; do
    [ -x "$d/python$v" ] && candidates+=("$d/python$v")
  done
  [ -x "/usr/bin/python$v" ] && candidates+=("/usr/bin/python$v")
done
for c in "${candidates[@]}"; do
  if "$c" -c 'import sys, venv; assert sys.version_info >= (3, 11)' >/dev/null 2>&1; then
    command -v "$c" 2>/dev/null || echo "$c"
    exit 0
  fi
done
exit 1
