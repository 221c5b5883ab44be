#!/usr/bin/env bash
# Builds the exported-graph fuzzer with clang-14 (libFuzzer, ASan, UBSan) and runs it.
#   tests/fuzz/run_graph_fuzz.sh [seconds=120]
# Seeds (graph.json, NUL, weights) are the oracle exports of tests/models/make_test_models.py
# and the hostile graphs of tests/fuzz/graph_seeds (which the graph builder tests also read).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
DEPS="${NORVA_DEPS_DIR:-$ROOT/.deps}"
SECONDS_TO_RUN="${1:-120}"
WORK="$ROOT/build/fuzz"
command -v clang++-14 >/dev/null || { echo "[fuzz] ERROR: clang++-14 is missing (apt-get install clang-14 libfuzzer-14-dev)" >&2; exit 1; }
[ -d "$DEPS/test_models/graph_ops" ] || { echo "[fuzz] ERROR: run tests/models/make_test_models.py first" >&2; exit 1; }
mkdir -p "$WORK/corpus"
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -mavx2 -mfma -mf16c -I"$ROOT/src" -I/usr/include/eigen3 \
  "$ROOT/tests/fuzz/exported_graph_fuzz.cpp" "$ROOT"/src/apple/exported_graph.cpp "$ROOT"/src/apple/graph_builder.cpp "$ROOT"/src/apple/graph_shapes.cpp \
  "$ROOT"/src/io/regular_file.cpp \
  "$ROOT"/src/apple/platform/host_graph*.cpp "$ROOT"/src/apple/platform/host_command_queue.cpp \
  "$ROOT"/src/apple/platform/host_system_log.cpp -o "$WORK/exported_graph_fuzz"
for dir in "$DEPS"/test_models/graph_ops/*/; do
  name=$(basename "$dir")
  { cat "$dir/graph.json"; printf '\0'; cat "$dir/weights.bin"; } > "$WORK/corpus/$name"
done
cp "$ROOT"/tests/fuzz/graph_seeds/* "$WORK/corpus/"
"$WORK/exported_graph_fuzz" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=4096 -max_len=65536 \
  -timeout=10 -len_control=0 "$WORK/corpus"
