#!/usr/bin/env bash
# make test: runs every stage, whatever an earlier one answered, and lists the
# failures together at the end (non-zero exit if any failed). Without the setup
# nothing can run; without the build only the package test can (pip builds on
# its own). Each stage is its own make, told not to set up or build again.
# Each stage's wall time is said as it ends and again in a table at the end.
#
#   scripts/test_stages.sh MAKE STAGE...     (the stages after setup and build)
set -uo pipefail
make_cmd=$1
shift
failed=()
times=()
run_started=$SECONDS
# Ctrl-C reaches every process of the run: the stage under way stops on it, and
# so does the run, not just that stage (pytest answers it as a failure).
interrupted=0
trap 'interrupted=1' INT

stage() {
  local name=$1
  shift
  echo "==> make test: $name"
  local started=$SECONDS
  "$make_cmd" --no-print-directory "$@" "$name"
  local rc=$?
  times+=("$(printf '%-18s %5d s%s' "$name" $((SECONDS - started)) "$( ((rc == 0)) || echo '  failed')")")
  echo "==> make test: $name took $((SECONDS - started)) s"
  if ((interrupted || rc > 128)); then
    echo "make test: interrupted during $name"
    exit 130
  fi
  ((rc == 0)) || failed+=("$name")
  return "$rc"
}

if ! stage setup; then
  echo "make test: the setup failed; nothing else can run"
  exit 1
fi
built=1
stage build -o setup || built=0
for name in "$@"; do
  if ((built)); then
    stage "$name" -o setup -o build
  elif [[ $name == package-test ]]; then
    stage "$name" -o setup
  else
    echo "==> make test: $name skipped, the build failed"
  fi
done

echo "make test: wall time of each stage"
printf '  %s\n' "${times[@]}"
echo "  all stages: $((SECONDS - run_started)) s"
if ((${#failed[@]} == 0)); then
  echo "make test: every stage passed"
  exit 0
fi
echo "make test: ${#failed[@]} stage(s) failed: ${failed[*]}"
exit 1
