#pragma once
// A page wider than the Apple backend's largest texture side (16384): 160 x 16500 with four
// printed lines along it, the last beyond that side.

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace norva_test {

struct PrintedLine {
  const char* text;
  int x;
};

inline const std::vector<PrintedLine>& wide_page_lines() {
  static const std::vector<PrintedLine> lines = {
      {"Invoice number 2024", 300}, {"Total amount due", 5200}, {"Paid in full", 10400}, {"Thank you", 16150}};
  return lines;
}

inline cv::Mat wide_page() {
  cv::Mat page(160, 16500, CV_8UC3, cv::Scalar(255, 255, 255));
  for (const PrintedLine& line : wide_page_lines())
    cv::putText(page, line.text, cv::Point(line.x, 95), cv::FONT_HERSHEY_SIMPLEX, 1.5, cv::Scalar(0, 0, 0), 3,
                cv::LINE_AA);
  return page;
}

}  // namespace norva_test
