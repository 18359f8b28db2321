#!/usr/bin/env bash
# Install what building and testing need, on a fresh machine or an old one:
# system packages through apt (only when root and something is missing), then
# make's own virtual environment (QUENLOR_VENV, .make-venv by default) with the
# Python packages of requirements-dev.txt. It removes and remakes only an
# environment it made itself; a .venv of the user's (the README's Install section
# makes one) is never touched.
#
#   scripts/setup.sh            set up
#   scripts/setup.sh --dry-run  say what it would run, one line each, and run nothing
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${QUENLOR_VENV:-.make-venv}
dry_run=false
[ "${1:-}" = --dry-run ] && dry_run=true

# Runs a command; under --dry-run only says it would.
act() {
  if $dry_run; then echo "setup would run: $*"; else "$@"; fi
}

# One setup of this tree at a time (make test and make demo may start together): a second
# waits for the first, then finds its work done. The lock is this script's own file.
if ! $dry_run && command -v flock >/dev/null; then
  exec 9<"$0"
  flock 9
fi

# Made first in an environment of setup's own, so that only such a one is ever removed.
marker=$venv/.made-by-setup
stamp=$venv/.requirements.stamp
if [ -e "$venv" ] && [ ! -f "$marker" ]; then
  echo "setup: $venv is not an environment this setup made, and it is left as it is;" \
       "remove it, or name another directory in QUENLOR_VENV" >&2
  exit 1
fi

need_apt=()
command -v g++ >/dev/null || need_apt+=(g++)
command -v make >/dev/null || need_apt+=(make)
command -v ccache >/dev/null || need_apt+=(ccache)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
py=$(scripts/find_python.sh) || need_apt+=(python3 python3-dev python3-venv)
if [ ${#need_apt[@]} -gt 0 ]; then
  if $dry_run; then
    echo "setup would install: ${need_apt[*]}"
  elif [ "$(id -u)" -eq 0 ]; then
    echo "setup: installing ${need_apt[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # On a fresh machine unattended upgrades may hold the package manager's
    # lock for a while: wait for it rather than fail at once.
    lock=(-o DPkg::Lock::Timeout=600)
    apt-get "${lock[@]}" update -qq
    apt-get "${lock[@]}" install -y -qq --no-install-recommends "${need_apt[@]}" >/dev/null
  else
    echo "setup: missing system packages (${need_apt[*]}); install them as root" >&2
    exit 1
  fi
fi

[ -n "$py" ] || py=$(scripts/find_python.sh)
version() { "$1" -c 'import sys, sysconfig; print(sys.version, sysconfig.get_config_var("Py_GIL_DISABLED"))' 2>/dev/null; }
if [ ! -x "$venv/bin/python" ] || [ "$(version "$venv/bin/python")" != "$(version "$py")" ]; then
  echo "setup: virtual environment $venv from $py"
  act rm -rf "$venv"
  act mkdir -p "$venv"
  act touch "$marker"
  act "$py" -m venv "$venv"
fi
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  act "$venv/bin/python" -m pip install -q --upgrade pip
  act "$venv/bin/python" -m pip install -q -r requirements-dev.txt
  act cp requirements-dev.txt "$stamp"
fi
