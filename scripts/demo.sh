#!/usr/bin/env bash
# Sets up, builds and installs the module, then OCRs a rendered sample page and prints its lines.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="${NORVA_DEPS_DIR:-$ROOT/.deps}"
export NORVA_DEPS_DIR="$DEPS"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh"
PAGE="$ROOT/build/sample_page.png"
"$DEPS/venv/bin/python" "$ROOT/examples/make_sample_page.py" "$PAGE" >/dev/null \
  || { echo "[demo] ERROR: cannot render the sample page" >&2; exit 1; }
echo "[demo] lines of $PAGE, rows from top to bottom, each from left to right:"
"$DEPS/venv/bin/python" "$ROOT/examples/ocr_page.py" "$PAGE" "$DEPS/models"
echo "[demo] to read your own images, PDFs and folders: $DEPS/venv/bin/norvaocr FILE... (--help says more)"
