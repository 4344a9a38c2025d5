#!/usr/bin/env bash
# One entry point for every job on a fresh Debian 12 machine:
#   ./dev.sh test    install what is missing, build, run every test
#   ./dev.sh demo    install what is missing, build, run the main job
#   ./dev.sh build   install what is missing and build
#   ./dev.sh bench   build and run the benchmarks
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${ORVO_BUILD_DIR:-$ROOT/build}"
DEPS="$ROOT/.deps"
JOBS="$(nproc)"
PYBIND11_VERSION=2.4.3
APT_PACKAGES=(g++ cmake ninja-build pkg-config libprotobuf-dev protobuf-compiler
  libjsoncpp-dev libgtest-dev libgmock-dev libbenchmark-dev python3-protobuf)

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
  local p=""
  if command -v pyenv >/dev/null 2>&1; then p="$(pyenv prefix 2.7.18 2>/dev/null || true)"; fi
  [ -n "$p" ] || { [ -x "$HOME/.pyenv/versions/2.7.18/bin/python2.7" ] && p="$HOME/.pyenv/versions/2.7.18"; } || true
  printf '%s' "$p"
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

configure() {
  install_packages
  local py27 pybind
  py27="$(python27_prefix)"
  pybind="$(install_pybind11)"
  local cmake=/usr/bin/cmake
  [ -x "$cmake" ] || cmake=cmake
  "$cmake" -S "$ROOT" -B "$BUILD" -G Ninja \
    -DORVO_PYTHON27_PREFIX="$py27" -DORVO_PYBIND11_INCLUDE="$pybind" >/dev/null
  CMAKE="$cmake"
}

build() {
  configure
  log "building with $JOBS jobs"
  "$CMAKE" --build "$BUILD" -j "$JOBS"
}

cmd="${1:-}"
case "$cmd" in
  build) build ;;
  test)
    build
    log "running tests"
    ctest_bin="$(dirname "$CMAKE")/ctest"
    [ -x "$ctest_bin" ] || ctest_bin=ctest
    "$ctest_bin" --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 600
    ;;
  demo)
    build
    # The reference host (Python 2.7) against the loopback messaging service
    # (Python 3), for both channels.
    ORVO_GENERATED_PY="$BUILD/examples/generated" \
      ORVO_SERVICE_PYTHON=/usr/bin/python3 \
      PYTHONPATH="$BUILD/python/module:$ROOT/examples/host" \
      "$(python27_prefix)/bin/python2.7" -B "$ROOT/examples/demo.py"
    ;;
  bench)
    build
    for b in $(cat "$BUILD/benchmarks.txt" 2>/dev/null); do
      log "$b"
      "$BUILD/$b" "${@:2}"
    done
    ;;
  *)
    echo "usage: $0 {test|demo|build|bench}" >&2
    exit 2
    ;;
esac
