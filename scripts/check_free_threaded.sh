#!/usr/bin/env bash
# Compile every binding, the binding core and the test binding module as the
# free-threaded interpreter would (Py_GIL_DISABLED defined), checking syntax and
# types only: the borrow word and the critical sections take their other form
# there, and nothing else on this machine builds it.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
inc=$("${QUENLOR_VENV:-.make-venv}/bin/python" -c "import sysconfig; print(sysconfig.get_paths()['include'])")
find src/py tests/python/testbind -name '*.cpp' -print0 |
  xargs -0 -P "$jobs" -I{} sh -c \
    'c++ -DPy_GIL_DISABLED=1 -Isrc -isystem "$1" -std=c++23 -fsyntax-only -Wall -Wextra \
       -Wno-missing-field-initializers -Werror "$2" || { echo "free-threaded: $2 does not compile" >&2; exit 255; }' \
    _ "$inc" {}
echo "free-threaded: every binding compiles with Py_GIL_DISABLED"
