# Third-party libraries: Debian packages, plus ONNX Runtime from the folder scripts/setup.sh fills.
find_package(Threads REQUIRED)
# A portable build (scripts/build_wheel.sh) takes OpenCV, the codecs and Clipper as static
# libraries from one prefix, and nothing from the system's include or library folders.
# Every missing piece is named in one message at the end, not one per configure.
set(_norva_missing "")
set(NORVA_STATIC_PREFIX "" CACHE PATH "Prefix of the static OpenCV, codecs and Clipper of a portable build")
if(NORVA_STATIC_PREFIX)
  find_package(OpenCV REQUIRED CONFIG COMPONENTS core imgproc imgcodecs
               PATHS "${NORVA_STATIC_PREFIX}" NO_DEFAULT_PATH)
  find_package(Eigen3 3.4 REQUIRED NO_MODULE)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${NORVA_STATIC_PREFIX}/include")
  # OpenCV's imgcodecs names libspng, which its package does not declare.
  if(NOT TARGET libspng)
    add_library(libspng STATIC IMPORTED)
    set_target_properties(libspng PROPERTIES
      IMPORTED_LOCATION "${NORVA_STATIC_PREFIX}/lib/opencv4/3rdparty/liblibspng.a"
      INTERFACE_LINK_LIBRARIES zlib)
  endif()
  add_library(norva_static_clipper STATIC IMPORTED)
  set_target_properties(norva_static_clipper PROPERTIES
    IMPORTED_LOCATION "${NORVA_STATIC_PREFIX}/lib/libpolyclipping.a")
  # The names the engine links by, here the 3rdparty libraries OpenCV was built with.
  foreach(_p polyclipping:norva_static_clipper spng:libspng tiff:libtiff webp:libwebp)
    string(REPLACE ":" ";" _p "${_p}")
    list(GET _p 0 _name)
    list(GET _p 1 _lib)
    add_library(PkgConfig::${_name} INTERFACE IMPORTED)
    set_target_properties(PkgConfig::${_name} PROPERTIES
      INTERFACE_LINK_LIBRARIES "${_lib}"
      INTERFACE_INCLUDE_DIRECTORIES "${NORVA_STATIC_PREFIX}/include")
  endforeach()
else()
  # Debian ships OpenCV's CMake package only with its all-modules meta package; we install
  # just core, imgproc and imgcodecs, so the three libraries are found directly.
  find_path(NORVA_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4)
  if(NOT NORVA_OPENCV_INCLUDE)
    list(APPEND _norva_missing "OpenCV headers (libopencv-core-dev)")
  endif()
  foreach(_m core imgproc imgcodecs)
    find_library(NORVA_OPENCV_${_m} opencv_${_m})
    if(NOT NORVA_OPENCV_${_m})
      list(APPEND _norva_missing "OpenCV ${_m} (libopencv-${_m}-dev)")
      continue()
    endif()
    add_library(opencv_${_m} SHARED IMPORTED)
    set_target_properties(opencv_${_m} PROPERTIES
      IMPORTED_LOCATION "${NORVA_OPENCV_${_m}}"
      INTERFACE_INCLUDE_DIRECTORIES "${NORVA_OPENCV_INCLUDE}")
  endforeach()
  find_package(nlohmann_json 3 QUIET)
  if(NOT nlohmann_json_FOUND)
    list(APPEND _norva_missing "nlohmann JSON (nlohmann-json3-dev)")
  endif()
  find_package(Eigen3 3.4 QUIET NO_MODULE)
  if(NOT Eigen3_FOUND)
    list(APPEND _norva_missing "Eigen 3.4 (libeigen3-dev)")
  endif()
  find_package(PkgConfig QUIET)
  if(NOT PKG_CONFIG_FOUND)
    list(APPEND _norva_missing "pkg-config")
  else()
    # TIFF and WebP pages are decoded by their own libraries, never through OpenCV's format detection.
    foreach(_p "polyclipping:polyclipping:libpolyclipping-dev" "spng:spng:libspng-dev"
               "tiff:libtiff-4>=4.5:libtiff-dev" "webp:libwebp:libwebp-dev")
      string(REPLACE ":" ";" _p "${_p}")
      list(GET _p 0 _name)
      list(GET _p 1 _module)
      list(GET _p 2 _deb)
      pkg_check_modules(${_name} QUIET IMPORTED_TARGET ${_module})
      if(NOT ${_name}_FOUND)
        list(APPEND _norva_missing "${_module} (${_deb})")
      endif()
    endforeach()
  endif()
endif()

norva_path_setting(NORVA_ORT_DIR "${NORVA_DEPS_DIR}/onnxruntime" "ONNX Runtime headers (include/) and library (lib/)")
# Found files belong to the folder they were found in: another folder is searched afresh.
if(NOT "$CACHE{_NORVA_ORT_SEARCHED}" STREQUAL "${NORVA_ORT_DIR}")
  unset(NORVA_ORT_INCLUDE CACHE)
  unset(NORVA_ORT_LIBRARY CACHE)
  set(_NORVA_ORT_SEARCHED "${NORVA_ORT_DIR}" CACHE INTERNAL "")
endif()
find_path(NORVA_ORT_INCLUDE onnxruntime_cxx_api.h PATHS "${NORVA_ORT_DIR}/include" NO_DEFAULT_PATH)
find_library(NORVA_ORT_LIBRARY NAMES onnxruntime PATHS "${NORVA_ORT_DIR}/lib" NO_DEFAULT_PATH)
if(NOT NORVA_ORT_INCLUDE OR NOT NORVA_ORT_LIBRARY)
  list(APPEND _norva_missing "ONNX Runtime headers and library under ${NORVA_ORT_DIR}")
endif()
if(_norva_missing)
  list(JOIN _norva_missing "\n  - " _norva_list)
  message(FATAL_ERROR "norvaocr cannot be built, these are missing:\n  - ${_norva_list}\n"
    "Fetch them all with one command, run from the source tree:\n"
    "  bash scripts/setup.sh\n"
    "It fills .deps/ there (or NORVA_DEPS_DIR when set; give pip the same NORVA_DEPS_DIR). "
    "Or install the prebuilt wheel, which needs none of them: see docs/wheel.md.")
endif()
add_library(norva::onnxruntime SHARED IMPORTED)
set_target_properties(norva::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${NORVA_ORT_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${NORVA_ORT_INCLUDE}")
