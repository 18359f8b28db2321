#!/usr/bin/env bash
# Install what building and testing need, on a fresh machine or an old one:
# system packages through apt (only when root and something is missing), then a
# virtual environment in .venv with the Python packages of requirements-dev.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
command -v g++ >/dev/null || need_apt+=(g++)
command -v make >/dev/null || need_apt+=(make)
command -v ccache >/dev/null || need_apt+=(ccache)
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
if ! scripts/find_python.sh >/dev/null; then
  need_apt+=(python3 python3-dev python3-venv)
fi
if [ ${#need_apt[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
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

py=$(scripts/find_python.sh)
stamp=.venv/.requirements.stamp
version() { "$1" -c 'import sys, sysconfig; print(sys.version, sysconfig.get_config_var("Py_GIL_DISABLED"))' 2>/dev/null; }
if [ ! -x .venv/bin/python ] || [ "$(version .venv/bin/python)" != "$(version "$py")" ]; then
  echo "setup: virtual environment from $py"
  rm -rf .venv
  "$py" -m venv .venv
fi
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
