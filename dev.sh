#!/usr/bin/env bash
# One entry point for every job on a fresh Debian 12 machine:
#   ./dev.sh test      install what is missing, build, run every test
#   ./dev.sh demo      install what is missing, build, run the main job
#   ./dev.sh build     install what is missing and build
#   ./dev.sh bench     build and run the benchmarks
#   ./dev.sh sanitize  build the native suites under ASan and UBSan, the
#                      threaded ones under TSan, each in its own folder, and
#                      run them
#
# The module is built against pyenv's Python 2.7.18 with its headers
# (ORVO_PYTHON27_PREFIX names another prefix); without it every job stops,
# unless ORVO_NATIVE_ONLY=1 asks for the tree without the module and its
# suites.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${ORVO_BUILD_DIR:-$ROOT/build}"
DEPS="$ROOT/.deps"
JOBS="$(nproc)"
PYBIND11_VERSION=2.4.3
# The last line of greenlet that supports Python 2.7; the suites' hosts
# switch greenlets inside the module's calls.
GREENLET_VERSION=1.1.3.post0
APT_PACKAGES=(g++ cmake ninja-build pkg-config libprotobuf-dev protobuf-compiler
  libjsoncpp-dev libgtest-dev libgmock-dev libbenchmark-dev python3-protobuf
  openssl)
CMAKE=/usr/bin/cmake
[ -x "$CMAKE" ] || CMAKE=cmake

log() { printf '==> %s\n' "$*" >&2; }

install_packages() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
      || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# The Python 2.7 interpreter the module extends, with its headers.
python27_prefix() {
  if [ -n "${ORVO_PYTHON27_PREFIX:-}" ]; then
    printf '%s' "$ORVO_PYTHON27_PREFIX"
    return
  fi
  local p=""
  if command -v pyenv >/dev/null 2>&1; then p="$(pyenv prefix 2.7.18 2>/dev/null || true)"; fi
  printf '%s' "${p:-${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.pyenv/versions/2.7.18}"
}

# Stops before anything is installed or built when the interpreter or its
# headers are missing: the module and its suites must not drop out quietly.
require_python27() {
  local prefix missing=()
  prefix="$(python27_prefix)"
  for f in bin/python2.7 include/python2.7/Python.h; do
    [ -e "$prefix/$f" ] || missing+=("$prefix/$f")
  done
  if ((${#missing[@]})); then
    local list
    printf -v list '%s, ' "${missing[@]}"
    {
      echo "dev.sh: Python 2.7.18 with its headers is missing; not found: ${list%, }"
      echo "The orvo module and its Python suites are built against it."
      echo "Install it with 'pyenv install 2.7.18', or name another prefix"
      echo "with ORVO_PYTHON27_PREFIX; ORVO_NATIVE_ONLY=1 builds and tests the"
      echo "native tree alone."
    } >&2
    exit 1
  fi
  PY27="$prefix"
}

install_pybind11() {
  local target="$DEPS/pybind11-$PYBIND11_VERSION"
  if [ ! -f "$target/include/python/pybind11/pybind11.h" ]; then
    log "installing pybind11 $PYBIND11_VERSION into $target"
    rm -rf "$target"
    python3 -m pip install --quiet --disable-pip-version-check --no-deps \
      --target "$target" "pybind11==$PYBIND11_VERSION"
  fi
  printf '%s' "$target/include/python"
}

# Into .deps/ with the 2.7 interpreter's own pip (bundled with it when the
# prefix lacks one).
install_greenlet() {
  local target="$DEPS/greenlet-$GREENLET_VERSION"
  if [ ! -f "$target/greenlet/__init__.py" ]; then
    log "installing greenlet $GREENLET_VERSION into $target"
    rm -rf "$target"
    "$PY27/bin/python2.7" -m pip --version >/dev/null 2>&1 \
      || "$PY27/bin/python2.7" -m ensurepip --default-pip >/dev/null
    "$PY27/bin/python2.7" -m pip install --quiet --disable-pip-version-check \
      --no-deps --target "$target" \
      "greenlet==$GREENLET_VERSION"
  fi
  printf '%s' "$target"
}

build() {
  local module=()
  if [ "${ORVO_NATIVE_ONLY:-}" = 1 ]; then
    log "ORVO_NATIVE_ONLY=1: the module and its Python suites are left out"
    install_packages
    module=(-DORVO_PYTHON_MODULE=OFF)
  else
    require_python27
    install_packages
    module=(-DORVO_PYTHON_MODULE=ON -DORVO_PYTHON27_PREFIX="$PY27"
      -DORVO_PYBIND11_INCLUDE="$(install_pybind11)"
      -DORVO_GREENLET_DIR="$(install_greenlet)")
  fi
  "$CMAKE" -S "$ROOT" -B "$BUILD" -G Ninja -DORVO_SANITIZE= \
    -DORVO_BENCHMARKS=ON "${module[@]}" >/dev/null
  log "building with $JOBS jobs"
  "$CMAKE" --build "$BUILD" -j "$JOBS"
}

# run_ctest <build folder> [<command that runs ctest>...]
run_ctest() {
  local dir="$1" ctest_bin
  shift
  ctest_bin="$(dirname "$CMAKE")/ctest"
  [ -x "$ctest_bin" ] || ctest_bin=ctest
  "$@" "$ctest_bin" --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 600
}

# The native suites under sanitizers, each set in a folder beside the main
# build. The Python module and its suites are left out: pybind11 code under
# ASan needs an interpreter built with it, and Python 2.7.18 is not. So are
# the benchmarks, to keep the time down.
sanitize() {
  install_packages
  local common=(-G Ninja -DORVO_PYTHON_MODULE=OFF -DORVO_BENCHMARKS=OFF)

  log "ASan and UBSan: every native suite"
  "$CMAKE" -S "$ROOT" -B "$BUILD-asan" "${common[@]}" -DORVO_SANITIZE=address >/dev/null
  "$CMAKE" --build "$BUILD-asan" -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest "$BUILD-asan"

  local repeat="${ORVO_TSAN_REPEAT:-30}"
  log "TSan: the threaded suites, each $repeat times over"
  "$CMAKE" -S "$ROOT" -B "$BUILD-tsan" "${common[@]}" -DORVO_SANITIZE=thread \
    -DORVO_TSAN_REPEAT="$repeat" >/dev/null
  "$CMAKE" --build "$BUILD-tsan" -j "$JOBS"
  # TSan's shadow memory needs a fixed address layout, which wide address
  # randomisation can break.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_ctest "$BUILD-tsan" setarch "$(uname -m)" -R
}

# run_benchmarks [<benchmark argument>...]: every benchmark the build lists,
# each by the absolute path CMake wrote.
run_benchmarks() {
  local list="$BUILD/benchmarks.txt" benchmarks=() b
  [ -f "$list" ] && mapfile -t benchmarks < <(grep -v '^$' "$list")
  if ((${#benchmarks[@]} == 0)); then
    echo "dev.sh: no benchmarks listed in $list" >&2
    return 1
  fi
  for b in "${benchmarks[@]}"; do
    log "$b"
    "$b" "$@" || return
  done
}

main() {
  local cmd="${1:-}"
  case "$cmd" in
    build) build ;;
    test)
      build
      log "running tests"
      run_ctest "$BUILD"
      ;;
    demo)
      ORVO_NATIVE_ONLY="" build
      # The reference host (Python 2.7) against the loopback messaging
      # service (Python 3), for both channels.
      ORVO_GENERATED_PY="$BUILD/examples/generated" \
        ORVO_SERVICE_PYTHON=/usr/bin/python3 \
        PYTHONPATH="$BUILD/python/module:$ROOT/examples/host" \
        "$PY27/bin/python2.7" -B "$ROOT/examples/demo.py"
      ;;
    bench)
      build
      run_benchmarks "${@:2}"
      ;;
    sanitize) sanitize ;;
    *)
      echo "usage: $0 {test|demo|build|bench|sanitize}" >&2
      exit 2
      ;;
  esac
}

# dev_test.sh sources this file for its functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
