#!/usr/bin/env bash
# Sets up, builds and runs every test: C++ (ctest), C++ under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and the Python
# module (pytest).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="${NORVA_DEPS_DIR:-$ROOT/.deps}"
export NORVA_DEPS_DIR="$DEPS"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh"
"$DEPS/venv/bin/python" "$ROOT/tests/models/make_test_models.py" "$DEPS/test_models"

status=0
echo "== C++ tests =="
ctest --test-dir "$ROOT/build/release" -j "$(nproc)" --output-on-failure || status=1
echo "== C++ tests with sanitizers =="
bash "$ROOT/scripts/build.sh" --sanitize
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$ROOT/build/asan" -j "$(nproc)" --output-on-failure || status=1
echo "== Concurrency tests with ThreadSanitizer =="
# The suites whose subject is threads sharing state; add a suite here when it gets one.
TSAN_TESTS="DetectionBatcher.*:DetBatchRegistry.*:CpuDetectorAdapter.*:SideWorker.*:OcrSession.ConcurrentCallers*:OcrSessionFork.*:OrtPaddleRec.Overlapped*:OrtPaddleRec.FailedModelRuns*:Apple*:HostGraph.*:ThreadWatch.*"
bash "$ROOT/scripts/build.sh" --tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan.supp" \
  "$ROOT/build/tsan/tests/norva_tests" --gtest_filter="$TSAN_TESTS" || status=1
echo "== Python tests =="
(cd "$ROOT" && "$DEPS/venv/bin/python" -m pytest -q tests/python) || status=1
# The image-argument tests again with the newest numpy release first on the path (setup.sh puts
# it there): what arrays report may change with a numpy release.
newest_numpy=$(PYTHONPATH="$DEPS/numpy-newest" "$DEPS/venv/bin/python" -c 'import numpy; print(numpy.__version__)')
echo "== Python image arguments with numpy $newest_numpy =="
(cd "$ROOT" && PYTHONPATH="$DEPS/numpy-newest" "$DEPS/venv/bin/python" -m pytest -q tests/python/test_pipeline.py) ||
  status=1
exit $status
