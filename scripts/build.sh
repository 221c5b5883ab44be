#!/usr/bin/env bash
# Builds the engine and its C++ tests into build/<name> (default: build/release) and
# installs the _norvaocr module into the project's Python environment; --module installs only
# the module and the command (what the demo runs), without the C++ tests.
#   scripts/build.sh [--sanitize | --tsan] [--no-python] [--bench] [--module]   (NORVA_BUILD_JOBS: parallel jobs)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="${NORVA_DEPS_DIR:-$ROOT/.deps}"
name=release; sanitize=""; python=1; bench=OFF; tests=1
for a in "$@"; do
  case "$a" in
    --sanitize) name=asan; sanitize="address;undefined;float-cast-overflow"; python=0 ;;  # the last is not part of undefined
    --tsan) name=tsan; sanitize="thread"; python=0 ;;  # ThreadSanitizer, into build/tsan
    --no-python) python=0 ;;
    --bench) bench=ON ;;
    --module) tests=0 ;;
    *) echo "[build] ERROR: unknown option $a" >&2; exit 2 ;;
  esac
done
[ -x "$DEPS/venv/bin/python" ] || { echo "[build] ERROR: run scripts/setup.sh first" >&2; exit 1; }
jobs="${NORVA_BUILD_JOBS:-$(nproc)}"  # fewer on a machine shared with other builds
if [ "$tests" = 1 ]; then
  cmake -S "$ROOT" -B "$ROOT/build/$name" -G Ninja -DNORVA_DEPS_DIR="$DEPS" \
    -DNORVA_SANITIZE="$sanitize" -DNORVA_BUILD_BENCH="$bench" \
    -DCMAKE_BUILD_TYPE=$([ -n "$sanitize" ] && echo Debug || echo RelWithDebInfo) >/dev/null
  cmake --build "$ROOT/build/$name" -j "$jobs"
fi
if [ "$python" = 1 ]; then
  echo "[build] installing the _norvaocr module into $DEPS/venv"
  # A build folder in the tree, kept between runs, so a rebuild compiles only what changed.
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$DEPS/venv/bin/pip" install -q --no-build-isolation \
    --config-settings=build-dir="$ROOT/build/{wheel_tag}" \
    --config-settings=cmake.define.NORVA_DEPS_DIR="$DEPS" "$ROOT"
fi
