#pragma once
// Optional clean-up of decoded LaTeX: \text groups holding CJK ideographs are unwrapped,
// double quotes dropped, spaces removed inside \operatorname, \mathrm, \text and \mathbf
// groups, and white space between symbols joined until nothing changes. Plain scans without
// recursion: a public entry point that meets decoded text and caller input alike.

#include <string>

namespace norva_ocr::formula {

std::string latex_post_process(const std::string& latex);

}  // namespace norva_ocr::formula
