#!/usr/bin/env bash
# Sets up, builds and runs every test: C++ (ctest), C++ under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and the Python
# module (pytest). The suites run with TMPDIR and TEST_TMPDIR on a fresh folder that must be
# empty at the end, and, where this script may make them a /tmp of their own (a mount
# namespace, which takes root), with nothing left in that /tmp either: a run that leaves files
# behind fails.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="${NORVA_DEPS_DIR:-$ROOT/.deps}"
export NORVA_DEPS_DIR="$DEPS"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh"
"$DEPS/venv/bin/python" "$ROOT/tests/models/make_test_models.py" "$DEPS/test_models"

# Inside the build tree, not under /tmp, which the suites may get a private copy of.
SCRATCH="$ROOT/build/test-tmp"
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH/tmpdir" "$SCRATCH/slash-tmp"
trap 'rm -rf "$SCRATCH"' EXIT
private_tmp=0
# Not for a checkout or dependencies under /tmp: the private /tmp would hide them from the suites.
under_tmp() { case "$(realpath -m "$1")/" in "$(realpath -m /tmp)"/*) return 0 ;; esac; return 1; }
if under_tmp "$ROOT" || under_tmp "$DEPS"; then
  echo "[test] the checkout or its dependencies lie under /tmp: the suites share the real /tmp"
else
  unshare --mount --propagation private sh -c 'mount --bind "$0" /tmp' "$SCRATCH/slash-tmp" 2>/dev/null && private_tmp=1
fi
# Runs a suite's command with the temporary folders above.
in_scratch() {
  if [ "$private_tmp" = 1 ]; then
    TMPDIR="$SCRATCH/tmpdir" TEST_TMPDIR="$SCRATCH/tmpdir" \
      unshare --mount --propagation private sh -c 'mount --bind "$0" /tmp && exec "$@"' "$SCRATCH/slash-tmp" "$@"
  else
    TMPDIR="$SCRATCH/tmpdir" TEST_TMPDIR="$SCRATCH/tmpdir" "$@"
  fi
}

status=0
echo "== C++ tests =="
in_scratch ctest --test-dir "$ROOT/build/release" -j "$(nproc)" --output-on-failure || status=1
echo "== C++ tests with sanitizers =="
bash "$ROOT/scripts/build.sh" --sanitize
ASAN_OPTIONS=detect_leaks=1 in_scratch ctest --test-dir "$ROOT/build/asan" -j "$(nproc)" --output-on-failure || status=1
echo "== Concurrency tests with ThreadSanitizer =="
# The suites whose subject is threads sharing state; add a suite here when it gets one.
TSAN_TESTS="DetectionBatcher.*:DetBatchRegistry.*:CpuDetectorAdapter.*:SideWorker.*:OcrSession.ConcurrentCallers*:OcrSessionFork.*:OrtPaddleRec.Overlapped*:OrtPaddleRec.FailedModelRuns*:Apple*:HostGraph.*:ThreadWatch.*"
bash "$ROOT/scripts/build.sh" --tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan.supp" \
  in_scratch "$ROOT/build/tsan/tests/norva_tests" --gtest_filter="$TSAN_TESTS" || status=1
echo "== Python tests =="
# pytest's own tmp_path folders, which pytest keeps after the session by design, go beside the
# checked folder and are removed with it.
(cd "$ROOT" && in_scratch "$DEPS/venv/bin/python" -m pytest -q tests/python --basetemp "$SCRATCH/pytest") || status=1
# The image-argument and flag tests again with the newest numpy release first on the path
# (setup.sh puts it there): what arrays and numpy's scalars report may change with a release.
newest_numpy=$(PYTHONPATH="$DEPS/numpy-newest" "$DEPS/venv/bin/python" -c 'import numpy; print(numpy.__version__)')
echo "== Python image and flag arguments with numpy $newest_numpy =="
(cd "$ROOT" && PYTHONPATH="$DEPS/numpy-newest" in_scratch "$DEPS/venv/bin/python" -m pytest -q \
  tests/python/test_pipeline.py tests/python/test_call_arguments.py --basetemp "$SCRATCH/pytest-numpy") || status=1

echo "== The portable wheel, installed into a minimal root =="
# Built once (the static OpenCV it links stays cached under .deps/wheel-build for later runs).
rm -rf "$ROOT/build/wheel"
if bash "$ROOT/scripts/build_wheel.sh" "$ROOT/build/wheel"; then
  wheel=$(ls "$ROOT"/build/wheel/norvaocr-*.whl)
  (cd "$ROOT" && NORVA_TEST_WHEEL="$wheel" in_scratch "$DEPS/venv/bin/python" -m pytest -q \
    tests/python/test_wheel_install.py --basetemp "$SCRATCH/pytest-wheel") || status=1
else
  echo "FAILED: scripts/build_wheel.sh"
  status=1
fi

echo "== Files the tests left behind =="
leaked=0
left_behind() {  # folder, what it is
  [ -z "$(ls -A "$1")" ] && return 0
  echo "FAILED: the tests left these in $2:"
  (cd "$1" && find . -mindepth 1 -maxdepth 2 | sort) || true
  leaked=1
  status=1
}
left_behind "$SCRATCH/tmpdir" "their temporary folder (TMPDIR, TEST_TMPDIR)"
if [ "$private_tmp" = 1 ]; then
  left_behind "$SCRATCH/slash-tmp" "/tmp"
else
  echo "(no private /tmp could be made here: files written to /tmp itself are not checked)"
fi
[ "$leaked" = 0 ] && echo "none"
exit $status
