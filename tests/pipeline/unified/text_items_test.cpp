/*
 * Tests assemble_text_items, which pairs each detection box with the recognition result at the
 * same index. It keeps the usable results as page items and records a degraded text stage when
 * boxes went unread. note_stage_degraded formats those notes and appends them to a warning.
 */
#include "pipeline/unified/text_items.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pipeline/unified/fakes.hpp"
#include "pipeline/unified/stage_notes.hpp"

namespace norva_ocr::pipeline {
namespace {

using norva_test::rect_box;

// Builds n distinct boxes, the second argument stepping by 20.
std::vector<Box> boxes_n(int n) {
  std::vector<Box> out;
  for (int i = 0; i < n; ++i) out.push_back(rect_box(0, 20 * i, 50, 10));
  return out;
}

TEST(AssembleTextItems, KeepsScoresFromHalfUpAndNonEmptyTextInBoxOrder) {
  const auto boxes = boxes_n(5);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 0.5 is kept and 0.49 dropped, so the threshold is inclusive. Empty text is dropped even at
  // 0.99. The NaN confidence is kept and stays NaN. Each kept item takes the box at its own index,
  // so "high" gets boxes[4], and its ids are -1.
  std::vector<backend::RecResult> texts = {
      {"keep", 0.5f}, {"low", 0.49f}, {"", 0.99f}, {"nan", nan}, {"high", 0.97f}};
  OcrPipelineResult result;
  assemble_text_items(boxes, texts, 0, result);
  ASSERT_EQ(result.items.size(), 3u);
  EXPECT_EQ(result.items[0].text, "keep");
  EXPECT_EQ(result.items[0].box, boxes[0]);
  EXPECT_EQ(result.items[1].text, "nan");
  EXPECT_TRUE(std::isnan(result.items[1].confidence));
  EXPECT_EQ(result.items[2].text, "high");
  EXPECT_EQ(result.items[2].box, boxes[4]);
  EXPECT_FLOAT_EQ(result.items[2].confidence, 0.97f);
  EXPECT_TRUE(result.items[2].source.empty());
  EXPECT_EQ(result.items[2].id, -1);
  EXPECT_EQ(result.items[2].layout_id, -1);
  EXPECT_FALSE(result.text_degraded);
  EXPECT_TRUE(result.text_warning.empty());
}

TEST(AssembleTextItems, UnderReturnedRecognitionIsNoted) {
  OcrPipelineResult result;
  // There are five boxes but only three results, so the last two boxes go unread, giving "2 of 5".
  assemble_text_items(boxes_n(5), {{"a", 0.9f}, {"b", 0.9f}, {"c", 0.9f}}, 0, result);
  EXPECT_EQ(result.items.size(), 3u);
  EXPECT_TRUE(result.text_degraded);
  EXPECT_EQ(result.text_warning,
            "text stage degraded: 2 of 5 region(s) were not recognized (recognizer under-returned: "
            "it produced fewer results than detection found boxes)");
}

TEST(AssembleTextItems, AllEmptyAndDroppedNotesAreJoined) {
  OcrPipelineResult result;
  // Both results are filtered out, one for empty text and one for a confidence of 0.1, so two
  // boxes give no item. The no-usable-text note comes first, and the third argument, one dropped
  // crop, appends its note after "; ".
  assemble_text_items(boxes_n(2), {{"", 0.0f}, {"x", 0.1f}}, 1, result);
  EXPECT_TRUE(result.items.empty());
  EXPECT_TRUE(result.text_degraded);
  EXPECT_EQ(result.text_warning,
            "text stage degraded: detection found 2 text region(s) but recognition produced no "
            "usable text (all crops decoded empty/blank; not a genuinely blank page); text stage "
            "degraded: recognition dropped 1 crop(s) (the recognizer failed on them; they are not "
            "blank)");
}

TEST(AssembleTextItems, APageWithoutBoxesIsNotDegraded) {
  OcrPipelineResult result;
  // With no boxes, an empty page is expected and nothing is noted.
  assemble_text_items({}, {}, 0, result);
  EXPECT_TRUE(result.items.empty());
  EXPECT_FALSE(result.text_degraded);
  EXPECT_TRUE(result.text_warning.empty());
}

TEST(NoteStageDegraded, FormatsAndJoinsNotesOfOneStage) {
  bool degraded = false;
  std::string warning;
  // The arguments are stage, count, total and reason; a second call appends after "; " instead of
  // replacing.
  note_stage_degraded(degraded, warning, "table", 2, 3, "produced no HTML");
  EXPECT_TRUE(degraded);
  EXPECT_EQ(warning, "table stage degraded: 2 of 3 region(s) produced no HTML");
  note_stage_degraded(degraded, warning, "table", 1, 1, "lost");
  EXPECT_EQ(warning,
            "table stage degraded: 2 of 3 region(s) produced no HTML; table stage degraded: 1 of 1 "
            "region(s) lost");
}

}  // namespace
}  // namespace norva_ocr::pipeline
