#pragma once
// Where a model's exported graph lives. Users point the Apple backend at the same paths the
// CPU backend takes (models/det.onnx); the export sits beside the file in a directory named
// after its stem (models/det/), either as one graph (graph.json) or as one graph per
// detector canvas or recognizer bucket in subdirectories.

#include <string>

namespace norva_ocr::apple {

// A directory path unchanged; otherwise parent/stem when it holds graph.json; otherwise
// parent/stem/<sub> when exactly one subdirectory holds graph.json, and parent/stem itself
// when several do (the stage then finds all its canvases or buckets); else the path
// unchanged. Empty for an empty path. Never throws.
std::string resolve_export_dir(const std::string& path);

// The resolved directory holds graph.json, or one of its subdirectories does.
bool has_export(const std::string& path);

}  // namespace norva_ocr::apple
