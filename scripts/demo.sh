#!/usr/bin/env bash
# Sets up, builds and installs the module, then OCRs a rendered sample page and prints its lines,
# and analyses a real manual page with a table: its layout regions and the table's HTML.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="${NORVA_DEPS_DIR:-$ROOT/.deps}"
export NORVA_DEPS_DIR="$DEPS"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh" --module  # the tests are built by scripts/test.sh
PAGE="$ROOT/build/sample_page.png"
"$DEPS/venv/bin/python" "$ROOT/examples/make_sample_page.py" "$PAGE" >/dev/null \
  || { echo "[demo] ERROR: cannot render the sample page" >&2; exit 1; }
echo "[demo] lines of $PAGE, rows from top to bottom, each from left to right:"
"$DEPS/venv/bin/python" "$ROOT/examples/ocr_page.py" "$PAGE" "$DEPS/models"
TABLE_PAGE="$ROOT/examples/manual_table.png"
echo "[demo] layout, reading order and tables of $TABLE_PAGE (a page of the R introduction manual):"
"$DEPS/venv/bin/python" "$ROOT/examples/layout_page.py" "$TABLE_PAGE" "$DEPS/models"
echo "[demo] to read your own images, PDFs and folders: $DEPS/venv/bin/norvaocr FILE... (--help says more)"
