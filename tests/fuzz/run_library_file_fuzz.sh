#!/usr/bin/env bash
# Fuzzes the host shader-library file parser with libFuzzer for a while (default 180 s).
#   tests/fuzz/run_library_file_fuzz.sh [seconds]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
secs="${1:-180}"
command -v clang++-14 >/dev/null ||
  { echo "[fuzz] ERROR: clang++-14 is missing (clang-14, libfuzzer-14-dev)" >&2; exit 1; }
out="$ROOT/build/fuzz"; mkdir -p "$out/corpus"
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$ROOT/src" \
  "$ROOT/tests/fuzz/library_file_fuzz.cpp" "$ROOT/src/apple/platform/host_library_file.cpp" \
  -o "$out/library_file_fuzz"
cp "$ROOT/src/apple/platform/norva_apple.metallib" "$out/corpus/seed.metallib"
"$out/library_file_fuzz" -max_total_time="$secs" -max_len=70000 "$out/corpus"
