#!/usr/bin/env bash
# Builds the model-package and output-reading fuzzers with clang-14 (libFuzzer, ASan, UBSan)
# and runs each for a while.   tests/fuzz/run_coreml_fuzz.sh [seconds per harness=120]
# Seeds are the test packages' manifests written by tests/models/make_test_models.py.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
DEPS="${NORVA_DEPS_DIR:-$ROOT/.deps}"
SECONDS_EACH="${1:-120}"
WORK="$ROOT/build/fuzz"
command -v clang++-14 >/dev/null || { echo "[fuzz] ERROR: clang++-14 is missing (apt-get install clang-14 libfuzzer-14-dev)" >&2; exit 1; }
PACKAGES="$DEPS/test_models/coreml"
[ -f "$PACKAGES/done_v2.txt" ] || { echo "[fuzz] ERROR: run tests/models/make_test_models.py first" >&2; exit 1; }
mkdir -p "$WORK/corpus_manifest" "$WORK/corpus_multi_array"
FLAGS=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -mavx2 -mfma -mf16c
       -I"$ROOT/src" -I/usr/include/eigen3)
GRAPH=("$ROOT"/src/apple/exported_graph.cpp "$ROOT"/src/apple/graph_builder.cpp "$ROOT"/src/apple/graph_shapes.cpp
       "$ROOT"/src/io/regular_file.cpp
       "$ROOT"/src/apple/platform/host_graph*.cpp "$ROOT"/src/apple/platform/host_command_queue.cpp
       "$ROOT"/src/apple/platform/host_system_log.cpp)
CORE=("$ROOT"/src/apple/platform/host_coreml*.cpp "$ROOT"/src/apple/coreml/multi_array_read.cpp)
clang++-14 "${FLAGS[@]}" "$ROOT/tests/fuzz/coreml_manifest_fuzz.cpp" "${CORE[@]}" "${GRAPH[@]}" -o "$WORK/coreml_manifest_fuzz"
clang++-14 "${FLAGS[@]}" "$ROOT/tests/fuzz/multi_array_read_fuzz.cpp" "${CORE[@]}" "${GRAPH[@]}" -o "$WORK/multi_array_read_fuzz"
for p in "$PACKAGES"/*.mlpackage; do cp "$p/manifest.json" "$WORK/corpus_manifest/$(basename "$p" .mlpackage)"; done
NORVA_FUZZ_PACKAGE="$PACKAGES/rec_ane_16.mlpackage" "$WORK/coreml_manifest_fuzz" -max_total_time="$SECONDS_EACH" \
  -rss_limit_mb=4096 -max_len=4096 -timeout=10 "$WORK/corpus_manifest"
"$WORK/multi_array_read_fuzz" -max_total_time="$SECONDS_EACH" -max_len=256 "$WORK/corpus_multi_array"
