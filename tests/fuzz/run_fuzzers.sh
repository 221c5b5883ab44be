#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the input parsers with clang-14 and runs each for a while.
#   tests/fuzz/run_fuzzers.sh [seconds per harness, default 120] [harness name ...]
# Not part of the CI run. Needs clang-14 and libfuzzer-14-dev; corpora go to build/fuzz/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OUT="$ROOT/build/fuzz"
SECONDS_EACH="${1:-120}"; shift || true
command -v clang++-14 >/dev/null || { echo "[fuzz] ERROR: clang++-14 is missing (apt-get install clang-14 libfuzzer-14-dev)" >&2; exit 1; }
mkdir -p "$OUT"

FLAGS=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$ROOT/include" -I"$ROOT/src" -I"$ROOT" -I/usr/include/opencv4)
declare -A SOURCES LIBS
SOURCES[image_decode]="tests/fuzz/image_decode_fuzzer.cpp src/cpu/image_decode.cpp src/decode/image_header.cpp
  src/decode/fast_png_decoder.cpp src/decode/tiff_decoder.cpp src/decode/webp_decoder.cpp"
LIBS[image_decode]="-lopencv_imgcodecs -lopencv_imgproc -lopencv_core -lspng -ltiff -lwebp"
SOURCES[latex_post_process]="tests/fuzz/latex_post_process_fuzzer.cpp src/analysis/formula/ppformulanet/latex_post_process.cpp
  src/text/utf8.cpp"
LIBS[latex_post_process]=""
SOURCES[log_line]="tests/fuzz/log_line_fuzzer.cpp"
LIBS[log_line]=""
SOURCES[table_postprocess]="tests/fuzz/table_postprocess_fuzzer.cpp src/analysis/table/table_postprocess.cpp
  src/analysis/table/cell_matcher.cpp src/analysis/table/table_html.cpp"
LIBS[table_postprocess]=""
SOURCES[model_operators]="tests/fuzz/model_operators_fuzzer.cpp src/engine/model_operators.cpp"
LIBS[model_operators]=""
declare -A MAX_LEN=([model_operators]=4096 [image_decode]=65536 [latex_post_process]=512 [log_line]=32768 [table_postprocess]=2048)

# A few small real files of every format as the starting corpus.
seed_images() {
  local dir="$OUT/corpus_image_decode"
  [ -d "$dir" ] && return; mkdir -p "$dir"
  "$ROOT/.deps/venv/bin/python" - "$dir" <<'PY'
import sys, io
from PIL import Image
d = sys.argv[1]
img = Image.new("RGB", (13, 7), (200, 30, 90))
for i, (fmt, kw) in enumerate([("PNG", {}), ("JPEG", {}), ("JPEG", {"progressive": True}), ("BMP", {}),
                               ("GIF", {}), ("TIFF", {}), ("TIFF", {"compression": "tiff_deflate"}),
                               ("WEBP", {"lossless": True}), ("WEBP", {"quality": 50})]):
    img.save(f"{d}/seed{i}.{fmt.lower()}", fmt, **kw)
Image.new("L", (9, 5), 7).save(f"{d}/grey.png")
Image.new("RGBA", (9, 5), (1, 2, 3, 4)).save(f"{d}/alpha.webp", "WEBP")
PY
}

names=("$@"); [ ${#names[@]} -eq 0 ] && names=("${!SOURCES[@]}")
for name in "${names[@]}"; do
  [ -n "${SOURCES[$name]:-}" ] || { echo "[fuzz] ERROR: no harness '$name'" >&2; exit 2; }
  srcs=(); for s in ${SOURCES[$name]}; do srcs+=("$ROOT/$s"); done
  echo "[fuzz] building $name"
  # shellcheck disable=SC2086
  clang++-14 "${FLAGS[@]}" "${srcs[@]}" ${LIBS[$name]} -o "$OUT/${name}_fuzzer"
  [ "$name" = image_decode ] && seed_images
  mkdir -p "$OUT/corpus_$name"
  echo "[fuzz] running $name for ${SECONDS_EACH}s"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    "$OUT/${name}_fuzzer" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2560 -max_len="${MAX_LEN[$name]}" \
    -print_final_stats=1 "$OUT/corpus_$name" 2>&1 | tail -n 12
done
