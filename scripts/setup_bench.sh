#!/usr/bin/env bash
# Prepares the end-to-end page benchmark: a separate venv with pinned RapidOCR for the
# comparison (the project venv stays untouched) and the rendered page set. Idempotent.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="${NORVA_DEPS_DIR:-$ROOT/.deps}"
RAPIDOCR_VERSION=3.10.0
ORT_VERSION=1.21.1   # the runtime the engine links, so both sides run the same ONNX Runtime

[ -x "$DEPS/venv/bin/python" ] || { echo "[setup_bench] ERROR: run scripts/setup.sh first" >&2; exit 1; }
if [ ! -x "$DEPS/bench-venv/bin/python" ]; then
  python3 -m venv "$DEPS/bench-venv"
fi
"$DEPS/bench-venv/bin/pip" install -q "rapidocr==$RAPIDOCR_VERSION" "onnxruntime==$ORT_VERSION"
[ -f "$DEPS/bench_data/pages/page_000.png" ] || \
  "$DEPS/venv/bin/python" "$ROOT/bench/make_pages.py" --out "$DEPS/bench_data/pages"
echo "[setup_bench] ready: $DEPS/venv/bin/python bench/page_bench.py"
