# Third-party libraries: Debian packages, plus ONNX Runtime from the folder scripts/setup.sh fills.
find_package(Threads REQUIRED)
# Debian ships OpenCV's CMake package only with its all-modules meta package; we install
# just core, imgproc and imgcodecs, so the three libraries are found directly.
find_path(NORVA_OPENCV_INCLUDE opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(_m core imgproc imgcodecs)
  find_library(NORVA_OPENCV_${_m} opencv_${_m} REQUIRED)
  add_library(opencv_${_m} SHARED IMPORTED)
  set_target_properties(opencv_${_m} PROPERTIES
    IMPORTED_LOCATION "${NORVA_OPENCV_${_m}}"
    INTERFACE_INCLUDE_DIRECTORIES "${NORVA_OPENCV_INCLUDE}")
endforeach()
find_package(nlohmann_json 3 REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(PkgConfig REQUIRED)
pkg_check_modules(polyclipping REQUIRED IMPORTED_TARGET polyclipping)
pkg_check_modules(spng REQUIRED IMPORTED_TARGET spng)
# TIFF and WebP pages are decoded by their own libraries, never through OpenCV's format detection.
pkg_check_modules(tiff REQUIRED IMPORTED_TARGET libtiff-4>=4.5)
pkg_check_modules(webp REQUIRED IMPORTED_TARGET libwebp)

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
  message(FATAL_ERROR "ONNX Runtime not found under ${NORVA_ORT_DIR}: run scripts/setup.sh first; if it ran "
                      "with NORVA_DEPS_DIR set, set it here too")
endif()
add_library(norva::onnxruntime SHARED IMPORTED)
set_target_properties(norva::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${NORVA_ORT_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${NORVA_ORT_INCLUDE}")
