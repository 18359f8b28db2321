#!/usr/bin/env bash
# make test: runs every stage, whatever an earlier one answered, and lists the
# failures together at the end (non-zero exit if any failed). Without the setup
# nothing can run; without the build only the package test can (pip builds on
# its own). Each stage is its own make, told not to set up or build again.
# Each stage's wall time is said as it ends and again in a table at the end.
#
#   scripts/test_stages.sh MAKE STAGE...     (the stages after setup and build)
#
# Stages joined by "+" (a+b) run side by side: each writes to a log of its own,
# shown whole under the stage's heading as it ends, with its own time and answer.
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

# Notes a stage's end: its time and answer, and the run's end if it was interrupted.
ended() {
  local name=$1 started=$2 rc=$3
  times+=("$(printf '%-18s %5d s%s' "$name" $((SECONDS - started)) "$( ((rc == 0)) || echo '  failed')")")
  echo "==> make test: $name took $((SECONDS - started)) s"
  ((rc == 0)) || failed+=("$name")
  if ((interrupted || rc > 128)); then
    echo "make test: interrupted during $name"
    exit 130
  fi
}

stage() {
  local name=$1
  shift
  echo "==> make test: $name"
  local started=$SECONDS
  "$make_cmd" --no-print-directory "$@" "$name"
  local rc=$?
  ended "$name" "$started" "$rc"
  return "$rc"
}

# Each stage of the group as a job of its own, so that it has a process group of
# its own (Ctrl-C is passed to each) and takes SIGINT as a stage run alone does.
side_by_side() {
  local names logs=() jobs=() started=$SECONDS i rc pid
  IFS=+ read -ra names <<<"$1"
  shift
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/quenlor-stages.XXXXXX")
  set -m
  for i in "${!names[@]}"; do
    logs[i]=$dir/${names[i]}.log
    "$make_cmd" --no-print-directory "$@" "${names[i]}" </dev/null >"${logs[i]}" 2>&1 &
    jobs[i]=$!
  done
  set +m
  echo "==> make test: ${names[*]}, side by side"
  local left=${#names[@]}
  while ((left > 0)); do
    wait -n -p pid "${jobs[@]}"
    rc=$?
    if [[ -z ${pid:-} ]]; then  # interrupted: each stage is told, and its end awaited
      for i in "${!jobs[@]}"; do kill -INT -- "-${jobs[i]}" 2>/dev/null; done
      wait
      for i in "${!names[@]}"; do cat "${logs[i]}"; done
      rm -rf "$dir"
      echo "make test: interrupted during ${names[*]}"
      exit 130
    fi
    for i in "${!jobs[@]}"; do
      [[ ${jobs[i]} == "$pid" ]] || continue
      echo "==> make test: ${names[i]}"
      cat "${logs[i]}"
      unset 'jobs[i]'
      ended "${names[i]}" "$started" "$rc"
    done
    pid=
    left=$((left - 1))
  done
  rm -rf "$dir"
}

if ! stage setup; then
  echo "make test: the setup failed; nothing else can run"
  exit 1
fi
built=1
stage build -o setup || built=0
for name in "$@"; do
  if ((built)); then
    if [[ $name == *+* ]]; then
      side_by_side "$name" -o setup -o build
    else
      stage "$name" -o setup -o build
    fi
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
