#pragma once
// The process-wide device objects of the Apple backend: the device, the shader library
// (found at run time beside the executable or the module, or where NORVA_APPLE_METALLIB
// points) and the compute pipelines made from it, cached by function name.

#include <string>
#include <vector>

#include "apple/platform/command_queue.hpp"
#include "apple/platform/compute.hpp"
#include "apple/platform/device.hpp"
#include "apple/platform/graph.hpp"

namespace norva_ocr::apple {

inline constexpr const char* kMetallibName = "norva_apple.metallib";
// The folder beside the Python module where the installed package keeps its companion files.
inline constexpr const char* kModuleCompanionDir = "_norvaocr.libs";

// The system default device, created once; null on a machine without one.
platform::Device* mtl_device();

// A command queue created once on the device (nothing in the engine uses it).
platform::CommandQueueRef mtl_command_queue();

// The graph device wrapping the device, created once; null without a device.
const platform::GraphDevice* mps_graph_device();

// NORVA_APPLE_METALLIB when set (not checked for existence); otherwise the first of the
// executable's directory, the module's and the module's companion folder that holds
// norva_apple.metallib; empty when none does. The current directory is never searched: a file planted where the process
// happens to run must not become its shader library.
const char* metallib_path();

// The shader library, loaded once. Throws std::runtime_error naming the path tried (or the
// directories searched) and the remedy; a failure is not remembered, the next call tries
// again.
std::shared_ptr<platform::Library> mtl_library();

// The compute pipeline for a function of the library, made once per name. Throws
// std::runtime_error when the library cannot be loaded, lacks the function ("missing
// from") or the pipeline cannot be made; failures are not cached.
platform::PipelineRef mtl_pipeline(const char* name);

namespace detail {

// The executable's directory, the module's and its companion folder, without duplicates or
// empty entries.
std::vector<std::string> metallib_search_dirs();

// dir/norva_apple.metallib for the first of `dirs` holding that file; empty when none does.
std::string find_metallib(const std::vector<std::string>& dirs);

}  // namespace detail

}  // namespace norva_ocr::apple
