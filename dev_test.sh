#!/usr/bin/env bash
# dev.sh and the build stop, naming what is missing, when Python 2.7 or its
# headers are not where they are looked for; ORVO_NATIVE_ONLY=1 goes on
# without them. No case gets as far as building: the build folder given to
# dev.sh cannot be created. Given a build folder with benchmarks, it also
# runs `./dev.sh bench`'s loop over what that build lists, without building.
#   dev_test.sh [<cmake> [<build folder with benchmarks>]]
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
CMAKE="${1:-cmake}"
BENCH_BUILD="${2:-}"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
failed=0

# expect <name> <exit code: 0 or nonzero> <text in stderr> <text not in stderr> -- <command>...
expect() {
  local name="$1" code="$2" present="$3" absent="$4"
  shift 5
  local out="$TMP/stderr" rc=0
  "$@" >/dev/null 2>"$out" </dev/null || rc=$?
  local why=""
  if [ "$code" = 0 ] && [ "$rc" != 0 ]; then why="exit $rc"; fi
  if [ "$code" != 0 ] && [ "$rc" = 0 ]; then why="exit 0"; fi
  if [ -n "$present" ] && ! grep -qF -- "$present" "$out"; then why="$why; no '$present'"; fi
  if [ -n "$absent" ] && grep -qF -- "$absent" "$out"; then why="$why; '$absent'"; fi
  why="${why#; }"
  if [ -z "$why" ]; then
    echo "ok - $name"
  else
    echo "FAIL - $name: $why; stderr:"
    sed 's/^/    /' "$out"
    failed=1
  fi
}

# A machine where pyenv and its 2.7.18 are not installed.
bare=(env -u ORVO_PYTHON27_PREFIX -u ORVO_NATIVE_ONLY HOME="$TMP/home"
  PATH=/usr/bin:/bin ORVO_BUILD_DIR=/dev/null/build)
for job in test build demo; do
  expect "./dev.sh $job without pyenv's 2.7.18" 1 \
    "$TMP/home/.pyenv/versions/2.7.18/include/python2.7/Python.h" "" -- \
    "${bare[@]}" "$ROOT/dev.sh" "$job"
done

# An interpreter without its headers.
mkdir -p "$TMP/py27/bin"
touch "$TMP/py27/bin/python2.7"
headless=(env -u ORVO_NATIVE_ONLY ORVO_PYTHON27_PREFIX="$TMP/py27"
  ORVO_BUILD_DIR=/dev/null/build)
expect "./dev.sh test with an interpreter but no headers" 1 \
  "not found: $TMP/py27/include/python2.7/Python.h" "$TMP/py27/bin/python2.7" -- \
  "${headless[@]}" "$ROOT/dev.sh" test

# Opting out lets the native tree build; the demo still needs the module.
expect "ORVO_NATIVE_ONLY=1 ./dev.sh test goes on to the build" 1 \
  "ORVO_NATIVE_ONLY=1: the module and its Python suites are left out" \
  "is missing" -- "${bare[@]}" ORVO_NATIVE_ONLY=1 "$ROOT/dev.sh" test
expect "ORVO_NATIVE_ONLY=1 ./dev.sh demo" 1 "is missing" "" -- \
  "${bare[@]}" ORVO_NATIVE_ONLY=1 "$ROOT/dev.sh" demo

# CMake itself refuses to leave the module out unless asked to.
expect "configuring with the module and a missing prefix" 1 \
  "$TMP/home/include/python2.7/Python.h," "" -- \
  "$CMAKE" -S "$ROOT" -B "$TMP/build" -G Ninja \
  -DORVO_PYTHON27_PREFIX="$TMP/home" -DORVO_PYBIND11_INCLUDE="$TMP/home"

# bench <build folder> <benchmark argument>...: dev.sh's benchmark loop alone.
bench() {
  local build="$1"
  shift
  (source "$ROOT/dev.sh" && BUILD="$build" && run_benchmarks "$@")
}

if [ -n "$BENCH_BUILD" ]; then
  mapfile -t listed < <(grep -v '^$' "$BENCH_BUILD/benchmarks.txt")
  missing=()
  for b in "${listed[@]}"; do
    [ -x "$b" ] || missing+=("$b")
  done
  if ((${#listed[@]} == 0 || ${#missing[@]})); then
    echo "FAIL - benchmarks listed: ${#listed[@]}, not found: ${missing[*]}"
    failed=1
  else
    echo "ok - ${#listed[@]} benchmarks listed, each built"
  fi

  # Listing their cases is cheap and runs each one through the loop.
  rc=0
  bench "$BENCH_BUILD" --benchmark_list_tests=true >"$TMP/cases" \
    2>"$TMP/stderr" || rc=$?
  ran=0
  for b in "${listed[@]}"; do
    grep -qxF "==> $b" "$TMP/stderr" && ran=$((ran + 1))
  done
  if [ "$rc" = 0 ] && [ "$ran" = "${#listed[@]}" ] && [ -s "$TMP/cases" ]; then
    echo "ok - ./dev.sh bench runs every listed benchmark"
  else
    echo "FAIL - ./dev.sh bench: exit $rc, $ran of ${#listed[@]} run; stderr:"
    sed 's/^/    /' "$TMP/stderr"
    failed=1
  fi

  # One case of the first benchmark, briefly: whether it runs, not how fast.
  first="${listed[0]:-}"
  name="$(head -n 1 "$TMP/cases")"
  rc=0
  "$first" --benchmark_filter="^${name}\$" --benchmark_min_time=0.001 \
    --benchmark_format=json >"$TMP/run" 2>"$TMP/stderr" || rc=$?
  if [ -n "$name" ] && [ "$rc" = 0 ] &&
    grep -qF "\"name\": \"$name\"" "$TMP/run"; then
    echo "ok - $name runs"
  else
    echo "FAIL - ${name:-no case} of ${first:-no benchmark}: exit $rc; stderr:"
    sed 's/^/    /' "$TMP/stderr"
    failed=1
  fi
fi

exit "$failed"
