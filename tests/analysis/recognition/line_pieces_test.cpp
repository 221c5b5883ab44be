#include "analysis/recognition/line_pieces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace norva_ocr::recognition {
namespace {

TEST(LinePieces, ALineThatFitsIsOnePiece) {
  std::vector<LinePiece> pieces;
  for (int width : {1, 320, 4000}) {
    plan_line_pieces(width, 4000, 96, 8, pieces);
    EXPECT_EQ(pieces, (std::vector<LinePiece>{{0, width, 0, width}})) << width;
  }
}

TEST(LinePieces, ALongerLineIsCutWithContextAroundEveryCut) {
  std::vector<LinePiece> pieces;
  plan_line_pieces(10000, 4000, 96, 8, pieces);
  // Stride 4000 - 2 x 96; the last piece ends with the line.
  EXPECT_EQ(pieces, (std::vector<LinePiece>{{0, 4000, 0, 3904}, {3808, 4000, 3904, 7712}, {6000, 4000, 7712, 10000}}));
}

// Over many lines and widths: the keep ranges cover the line once and in order, each piece
// fits the model, starts on the step grid, keeps `margin` away from its cuts, and the last
// one ends with the line.
TEST(LinePieces, KeepRangesCoverTheLineOnceAwayFromTheCuts) {
  std::vector<LinePiece> pieces;
  struct Size {
    int max_width, step;
  };
  for (const Size size : {Size{4000, 8}, Size{800, 8}, Size{128, 4}, Size{97, 1}}) {
    const int margin = piece_margin(48, size.max_width, size.step);
    EXPECT_EQ(margin % size.step, 0);
    for (int line = size.max_width + 1; line < 40 * size.max_width; line = line * 5 / 4 + 7) {
      SCOPED_TRACE(std::to_string(size.max_width) + " / " + std::to_string(line));
      plan_line_pieces(line, size.max_width, margin, size.step, pieces);
      ASSERT_GE(pieces.size(), 2u);
      int covered = 0;
      for (size_t i = 0; i < pieces.size(); ++i) {
        const LinePiece& p = pieces[i];
        EXPECT_EQ(p.keep_begin, covered);
        EXPECT_LT(p.keep_begin, p.keep_end);
        EXPECT_LE(p.width, size.max_width);
        EXPECT_EQ(p.offset % size.step, 0);
        if (i > 0) {
          EXPECT_GE(p.keep_begin, p.offset + margin);
        }
        if (i + 1 < pieces.size()) {
          EXPECT_LE(p.keep_end, p.offset + p.width - margin);
        }
        covered = p.keep_end;
      }
      EXPECT_EQ(covered, line);
      EXPECT_EQ(pieces.back().offset + pieces.back().width, line);
    }
  }
}

// A line of whole steps with every piece on its step grid: the kept steps of all pieces are the line's steps,
// each once, in order.
TEST(LinePieces, KeptStepsOfThePiecesAreTheLinesSteps) {
  std::vector<LinePiece> pieces;
  for (int line : {4008, 10000, 65000}) {
    plan_line_pieces(line, 4000, 96, 8, pieces);
    int next = 0;
    for (const LinePiece& p : pieces) {
      const auto [first, last] = kept_steps(p, (p.width + 7) / 8);
      EXPECT_EQ(p.offset / 8 + first, next) << line;
      next = p.offset / 8 + last;
    }
    EXPECT_EQ(next, (line + 7) / 8) << line;
  }
  EXPECT_EQ(kept_steps({0, 4000, 0, 4000}, 0), std::make_pair(0, 0));
}

TEST(LinePieces, LineWidthFollowsTheTextAndStopsAtTheLastPiece) {
  EXPECT_EQ(line_crop_width(box_from_bounds(0, 0, 65000, 32), 48, 4000, 8), 97500);
  EXPECT_EQ(line_crop_width(box_from_bounds(0, 0, 32, 40000), 48, 4000, 8), 60000);  // standing
  EXPECT_EQ(line_crop_width(box_from_bounds(0, 0, 200, 20), 48, 4000, 8), 480);
  // A sliver: 64 pieces of 4000 - 2 x 96 after the first.
  EXPECT_EQ(line_crop_width(box_from_bounds(0, 0, 65000, 1), 48, 4000, 8), 4000 + 63 * 3808);
  EXPECT_EQ(line_crop_width(Box{{{0, 0}, {50, 0}, {50, 0}, {0, 0}}}, 48, 4000, 8), 1);
  EXPECT_EQ(columns_per_step(4000, 500), 8);
  EXPECT_EQ(columns_per_step(4000, 0), 1);
  EXPECT_EQ(columns_per_step(4000, 3), 1);
}

TEST(LinePieces, APieceSeesTheLineFromItsOffset) {
  const CropGeometry line = line_crop_geometry(Box{{{100, 40}, {60100, 240}, {60100, 264}, {100, 64}}}, 48, 120000);
  const LinePiece piece{52000, 4000, 52096, 55904};
  const CropGeometry g = piece_geometry(line, piece);
  EXPECT_EQ(g.width, 4000);
  EXPECT_FLOAT_EQ(g.m[8], 1.0f);
  const auto map = [](const CropGeometry& c, double x, double y) {
    const double den = c.m[6] * x + c.m[7] * y + c.m[8];
    return std::make_pair((c.m[0] * x + c.m[1] * y + c.m[2]) / den, (c.m[3] * x + c.m[4] * y + c.m[5]) / den);
  };
  for (const auto& [x, y] : {std::make_pair(0.0, 0.0), std::make_pair(4000.0, 48.0), std::make_pair(1234.0, 17.0)}) {
    const auto a = map(g, x, y);
    const auto b = map(line, x + piece.offset, y);
    EXPECT_NEAR(a.first, b.first, 0.05);
    EXPECT_NEAR(a.second, b.second, 0.05);
  }
}

// Three boxes, the middle one in pieces: the pieces' kept steps decode as one line; a failed
// piece drops its box alone.
TEST(LineCrops, PiecesOfALineDecodeAsOneLine) {
  const std::vector<std::string> labels{"blank", "a", "b"};
  const std::vector<Box> boxes{box_from_bounds(0, 0, 96, 48), box_from_bounds(0, 100, 9000, 148),
                               box_from_bounds(0, 200, 64, 248)};
  LineCrops crops;
  crops.plan(boxes, 48, 4000, 8);
  ASSERT_TRUE(crops.has_pieces());
  ASSERT_EQ(crops.size(), 5u);  // 1 + 3 pieces + 1
  EXPECT_FALSE(crops[0].piece);
  EXPECT_EQ(crops[0].width, 96);
  EXPECT_EQ(crops[4].width, 64);
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(crops[i].piece);
    EXPECT_EQ(crops[i].box, 1);
  }
  // Each piece reads "a" at every step, but the steps around the cuts are "b": kept, only the
  // line's own steps remain, all "a".
  for (size_t i = 1; i <= 3; ++i) {
    const int steps = crops[i].width / 8;
    std::vector<int> indices(size_t(steps), 1);
    const auto [first, last] = kept_steps(crops[i].span, steps);
    for (int t = 0; t < steps; ++t)
      if (t < first || t >= last) indices[size_t(t)] = 2;
    const std::vector<float> scores(size_t(steps), 0.5f);
    crops.keep_steps(i, indices.data(), scores.data(), steps);
  }
  std::vector<backend::RecResult> results(3, {"untouched", 1.0f});
  EXPECT_EQ(crops.finish(labels, results), 0);
  EXPECT_EQ(results[1], (backend::RecResult{"a", 0.5f}));
  EXPECT_EQ(results[0].first, "untouched");  // whole boxes are decoded by the recognizer

  crops.plan(boxes, 48, 4000, 8);
  crops.mark_failed(2);
  crops.mark_failed(4);
  EXPECT_EQ(crops.finish(labels, results), 2);
  EXPECT_EQ(results[1], (backend::RecResult{"", 0.0f}));
  EXPECT_EQ(results[2], (backend::RecResult{"", 0.0f}));
}

}  // namespace
}  // namespace norva_ocr::recognition
