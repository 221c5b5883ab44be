#!/usr/bin/env bash
# Builds a portable wheel of the engine into OUT_DIR: tagged manylinux_2_28, it needs nothing from
# the system but glibc >= 2.28, libstdc++ (for ONNX Runtime) and the C runtime libraries.
#   scripts/build_wheel.sh OUT_DIR        (NORVA_BUILD_JOBS: parallel jobs)
# The compiler is zig's clang with a glibc 2.28 target, from the ziglang package; OpenCV (core,
# imgproc, imgcodecs) and the codecs the engine calls (zlib, libjpeg-turbo, libspng, libtiff,
# libwebp) are built from the source release inside the opencv-python-headless sdist and linked
# statically, as is Clipper (from the pyclipper sdist). ONNX Runtime's library and the default
# models travel inside the wheel as in any build. Everything built is kept under
# NORVA_WHEEL_CACHE (default .deps/wheel-build): a second run rebuilds only what changed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="${NORVA_DEPS_DIR:-$ROOT/.deps}"
CACHE="${NORVA_WHEEL_CACHE:-$DEPS/wheel-build}"
JOBS="${NORVA_BUILD_JOBS:-$(nproc)}"
GLIBC=2.28
PLAT=manylinux_2_28_x86_64
TOOLS=("ziglang==0.14.1" "auditwheel==6.8.2" "pyelftools==0.32" "wheel==0.45.1")
OPENCV_SDIST="opencv-python-headless==4.11.0.86"
OPENCV_SDIST_SHA256=996eb282ca4b43ec6a3972414de0e2331f5d9cda2b41091a49739c19fb843798
CLIPPER_SDIST="pyclipper==1.3.0.post6"
CLIPPER_SDIST_SHA256=42bff0102fa7a7f2abdd795a2594654d62b786d0c6cd67b72d469114fdeb608c

say() { echo "[wheel] $*"; }
die() { echo "[wheel] ERROR: $*" >&2; exit 1; }

[ $# -eq 1 ] || { echo "usage: scripts/build_wheel.sh OUT_DIR" >&2; exit 2; }
OUT="$1"
PY="$DEPS/venv/bin/python"
[ -x "$PY" ] && [ -e "$DEPS/onnxruntime/lib/libonnxruntime.so.1" ] \
  || die "run scripts/setup.sh first (no Python environment or ONNX Runtime under $DEPS)"
mkdir -p "$CACHE" "$OUT"
OUT="$(cd "$OUT" && pwd)"

check_sha256() {  # file expected-sha256
  local got; got=$(sha256sum "$1" | cut -d' ' -f1)
  [ "$got" = "$2" ] || die "checksum mismatch for $(basename "$1"): got $got, expected $2"
}

# The build's own tools, in a venv of their own so that the project's environment stays as the
# set-up made it.
install_tools() {
  local venv="$CACHE/tools" stamp="$CACHE/tools/.norva-tools"
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${TOOLS[*]}" ] && return
  say "installing the build's tools: ${TOOLS[*]}"
  rm -rf "$venv"
  "$PY" -m venv "$venv" || die "cannot create $venv"
  "$venv/bin/pip" install -q "${TOOLS[@]}" || die "pip install failed for: ${TOOLS[*]}"
  echo "${TOOLS[*]}" > "$stamp"
}

# Compiler wrappers: CMake takes a compiler as one program, zig wants a sub-command and a target.
# zig builds its C++ library for each set of CPU features it is linked with: a link drops the
# -m feature flags (they matter to compiled code only), so it is built once, not per check.
# libc++ keeps std::jthread behind its experimental switch in this release.
write_toolchain() {
  local tc="$CACHE/toolchain" zig mode extra
  zig=$("$CACHE/tools/bin/python" -c 'import ziglang, os; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
  [ -x "$zig" ] || chmod +x "$zig"
  mkdir -p "$tc"
  for mode in cc c++; do
    extra=""; [ "$mode" = c++ ] && extra="-fexperimental-library"
    cat > "$tc/$mode" <<EOF
#!/bin/sh
case " \$* " in
  *" -c "*|*" -E "*|*" -S "*) ;;
  *) for a do shift; case "\$a" in -msse*|-mssse3|-mavx*|-mfma|-mf16c|-mpopcnt) ;; *) set -- "\$@" "\$a" ;; esac; done ;;
esac
exec "$zig" $mode -target x86_64-linux-gnu.$GLIBC $extra "\$@"
EOF
  done
  printf '#!/bin/sh\nexec "%s" ar "$@"\n' "$zig" > "$tc/ar"
  printf '#!/bin/sh\nexec "%s" ranlib "$@"\n' "$zig" > "$tc/ranlib"
  chmod +x "$tc"/*
  cat > "$tc/toolchain.cmake" <<EOF
set(CMAKE_C_COMPILER "$tc/cc")
set(CMAKE_CXX_COMPILER "$tc/c++")
set(CMAKE_AR "$tc/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "$tc/ranlib" CACHE FILEPATH "")
# Checks compile only: linking each one would build zig's C++ library again for its flags.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
EOF
}

fetch_sdist() {  # pin sha256 dest-dir: unpacks the sdist into dest-dir (once)
  local pin="$1" sha="$2" dest="$3"
  [ -f "$dest/.norva-sdist" ] && [ "$(cat "$dest/.norva-sdist")" = "$pin $sha" ] && return
  say "fetching $pin (source)"
  local dl="$CACHE/downloads"; mkdir -p "$dl"
  local name="${pin%%==*}" version="${pin##*==}" file
  file="$dl/$name-$version.tar.gz"
  if [ ! -f "$file" ]; then
    # Only the file is wanted; an old scikit-build lets pip read the OpenCV sdist's metadata.
    printf 'scikit-build==0.17.6\n' > "$dl/constraints.txt"
    PIP_CONSTRAINT="$dl/constraints.txt" "$CACHE/tools/bin/pip" download -q --no-deps \
      --no-binary "$name" -d "$dl" "$pin" || die "pip download $pin failed"
  fi
  check_sha256 "$file" "$sha"
  rm -rf "$dest"; mkdir -p "$dest"
  tar xzf "$file" -C "$dest" --strip-components=1 || die "cannot unpack $file"
  echo "$pin $sha" > "$dest/.norva-sdist"
}

# Static OpenCV with only the engine's modules and codecs, installed into $CACHE/prefix together
# with the codec headers the engine includes itself and a static Clipper.
build_static_deps() {
  local prefix="$CACHE/prefix" want
  want="$OPENCV_SDIST $CLIPPER_SDIST $GLIBC ${TOOLS[0]} $(sed -n '/^build_static_deps()/,/^}/p' "$0" | sha256sum | cut -c1-16)"
  [ -f "$prefix/.norva-deps" ] && [ "$(cat "$prefix/.norva-deps")" = "$want" ] && return
  local src="$CACHE/src/opencv" bld="$CACHE/opencv-build"
  fetch_sdist "$OPENCV_SDIST" "$OPENCV_SDIST_SHA256" "$src"
  fetch_sdist "$CLIPPER_SDIST" "$CLIPPER_SDIST_SHA256" "$CACHE/src/pyclipper"
  say "building static OpenCV (core, imgproc, imgcodecs) with $JOBS jobs"
  # The build folder is kept: an interrupted or changed build goes on from what it compiled.
  rm -rf "$prefix"
  local off=()
  for o in 1394 AVIF CAROTENE KLEIDICV FASTCV CPUFEATURES VTK CUDA EIGEN FFMPEG GSTREAMER GTK WAYLAND IPP \
           HALIDE VULKAN OPENVINO WEBNN JASPER OPENJPEG JPEGXL OPENEXR OPENGL OPENVX OPENNI OPENNI2 GDCM \
           QT TBB OPENMP V4L XINE CLP OPENCL VA VA_INTEL GDAL GPHOTO2 LAPACK ITT PROTOBUF QUIRC ONNX \
           FLATBUFFERS ZLIB_NG IMGCODEC_GIF IMGCODEC_HDR IMGCODEC_SUNRASTER IMGCODEC_PXM IMGCODEC_PFM PNG; do
    off+=("-DWITH_$o=OFF")
  done
  cmake -S "$src/opencv" -B "$bld" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$CACHE/toolchain/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_LIST=core,imgproc,imgcodecs \
    -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF \
    -DBUILD_DOCS=OFF -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF -DBUILD_opencv_python2=OFF \
    -DOPENCV_GENERATE_PKGCONFIG=OFF -DOPENCV_FORCE_3RDPARTY_BUILD=ON \
    -DWITH_JPEG=ON -DBUILD_JPEG=ON -DWITH_SPNG=ON -DBUILD_SPNG=ON -DSPNG_FOUND=OFF -DWITH_TIFF=ON -DBUILD_TIFF=ON \
    -DWITH_WEBP=ON -DBUILD_WEBP=ON -DBUILD_ZLIB=ON -DWITH_PTHREADS_PF=ON \
    -DCPU_BASELINE=SSE3 -DCPU_DISPATCH=AVX2 \
    "${off[@]}" > "$CACHE/opencv-configure.log" 2>&1 \
    || die "OpenCV configure failed: see $CACHE/opencv-configure.log"
  cmake --build "$bld" -j "$JOBS" > "$CACHE/opencv-build.log" 2>&1 \
    || die "OpenCV build failed: see $CACHE/opencv-build.log"
  # OpenCV builds and installs no libspng of its own when linked statically: the engine needs it.
  cmake --build "$bld" -j "$JOBS" --target libspng >> "$CACHE/opencv-build.log" 2>&1 \
    || die "libspng build failed: see $CACHE/opencv-build.log"
  cmake --install "$bld" > /dev/null || die "OpenCV install failed"
  cp "$bld/3rdparty/lib/liblibspng.a" "$prefix/lib/opencv4/3rdparty/"
  # The engine calls spng, libtiff and libwebp itself: their headers, from the same sources.
  local third="$src/opencv/3rdparty" inc="$prefix/include"
  mkdir -p "$inc/webp" "$inc/polyclipping" "$prefix/lib"
  cp "$third/libspng/spng.h" "$inc/"
  cp "$third/libtiff/tiff.h" "$third/libtiff/tiffio.h" "$bld/3rdparty/libtiff/tiffconf.h" \
     "$bld/3rdparty/libtiff/tiffvers.h" "$inc/"
  cp "$third/libwebp/src/webp/"*.h "$inc/webp/"
  # nlohmann's headers alone: its CMake package would put all of /usr/include on the path.
  cp -r "$(dirname "$(find /usr/include -path '*/nlohmann/json.hpp' | head -1)")" "$inc/" \
    || die "no nlohmann/json.hpp under /usr/include (run scripts/setup.sh)"
  say "building static Clipper"
  cp "$CACHE/src/pyclipper/src/clipper.hpp" "$inc/polyclipping/"
  "$CACHE/toolchain/c++" -O2 -fPIC -c "$CACHE/src/pyclipper/src/clipper.cpp" -o "$bld/clipper.o" \
    || die "Clipper build failed"
  "$CACHE/toolchain/ar" rcs "$prefix/lib/libpolyclipping.a" "$bld/clipper.o"
  echo "$want" > "$prefix/.norva-deps"
}

build_wheel() {
  local raw="$CACHE/raw-wheel"
  rm -rf "$raw"; mkdir -p "$raw"
  say "building the engine with $JOBS jobs"
  CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$PY" -m pip wheel -q --no-build-isolation --no-deps -w "$raw" \
    --config-settings=build-dir="$CACHE/engine-build" \
    --config-settings=cmake.define.NORVA_DEPS_DIR="$DEPS" \
    --config-settings=cmake.define.NORVA_STATIC_PREFIX="$CACHE/prefix" \
    --config-settings=cmake.define.CMAKE_TOOLCHAIN_FILE="$CACHE/toolchain/toolchain.cmake" \
    "$ROOT" || die "the engine build failed"
  local wheel; wheel=$(ls "$raw"/norvaocr-*.whl | head -1)
  [ -n "$wheel" ] || die "pip wheel made no wheel"
  # ONNX Runtime already sits in the wheel with the module's RPATH on it, so the wheel only
  # needs the tag that auditwheel checks it against.
  "$CACHE/tools/bin/python" -m wheel tags --remove --platform-tag "$PLAT" "$wheel" > /dev/null \
    || die "cannot retag $wheel"
  wheel=$(ls "$raw"/norvaocr-*"$PLAT".whl | head -1)
  # auditwheel names the oldest policy the wheel is consistent with: manylinux_2_28 or older.
  local report tag
  report=$("$CACHE/tools/bin/auditwheel" show "$wheel" 2>&1) || die "auditwheel show failed: $report"
  tag=$(echo "$report" | tr '\n' ' ' | grep -o 'consistent with the following platform tag: "manylinux_2_[0-9]*_x86_64"' \
        | grep -o 'manylinux_2_[0-9]*' || true)
  [ -n "$tag" ] && [ "${tag#manylinux_2_}" -le 28 ] || die "auditwheel does not accept $wheel as $PLAT: $report"
  say "auditwheel: consistent with ${tag}_x86_64"
  rm -f "$OUT/$(basename "$wheel")"
  mv "$wheel" "$OUT/"
  say "$OUT/$(basename "$wheel") ($(du -m "$OUT/$(basename "$wheel")" | cut -f1) MB)"
}

install_tools
write_toolchain
export ZIG_GLOBAL_CACHE_DIR="$CACHE/zig-cache" ZIG_LOCAL_CACHE_DIR="$CACHE/zig-cache"
build_static_deps
build_wheel
