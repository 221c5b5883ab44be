/*
 * Checks the sizing of the detection canvas. det_resize_target gives the resized page,
 * det_jit_canvas_size snaps it up to a grid under a side cap, det_jit_side_cap reads that cap from
 * DET_MAX_SIDE on each call, and nearest_det_canvas picks among canvases already built.
 */
#include "apple/stages/det_canvas.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "support/scoped_env.hpp"

namespace norva_ocr::apple {
namespace {

using detection::DetResizeParams;
using detection::kDetResizeDefault;

using norva_test::ScopedEnv;

TEST(AppleDetCanvas, ResizeTargetFollowsTheLimitRuleAndTheMaximumSide) {
  struct Case {
    int rows, cols;
    DetResizeParams params;
    CanvasSize target;
  };
  // Every expected target has both sides a multiple of 32; a 40-row page still gets 32 rows.
  for (const Case& c : {Case{720, 1280, kDetResizeDefault, {736, 1280}}, Case{3000, 1000, kDetResizeDefault, {1280, 416}},
                        Case{720, 1280, {"min", 64, 640}, {384, 640}}, Case{40, 3000, kDetResizeDefault, {32, 1280}},
                        Case{2000, 1000, {"max", 960, 1280}, {960, 480}}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    EXPECT_EQ(det_resize_target(c.rows, c.cols, c.params), c.target);
  }
}

TEST(AppleDetCanvas, JustInTimeCanvasSnapsToTheGridUnderTheCap) {
  // Sides round up to a multiple of 128 and are then capped. So 736 becomes 768, 416 becomes 512,
  // 32 becomes 128, and with a cap of 640 both sides of 736 x 1280 become 640.
  EXPECT_EQ(det_jit_canvas_size({736, 1280}, 1280), (CanvasSize{768, 1280}));
  EXPECT_EQ(det_jit_canvas_size({1280, 416}, 1280), (CanvasSize{1280, 512}));
  EXPECT_EQ(det_jit_canvas_size({384, 640}, 640), (CanvasSize{384, 640}));
  EXPECT_EQ(det_jit_canvas_size({736, 1280}, 640), (CanvasSize{640, 640}));
  EXPECT_EQ(det_jit_canvas_size({32, 32}, 1280), (CanvasSize{128, 128}));
}

TEST(AppleDetCanvas, SideCapComesFromDetMaxSideOnEveryCall) {
  unsetenv("DET_MAX_SIDE");
  EXPECT_EQ(det_jit_side_cap(1280), 1280);
  EXPECT_EQ(det_jit_side_cap(1000), 1024);  // rounded up to a multiple of 32
  // The argument is clamped to 32..4096 after rounding up to a multiple of 32.
  EXPECT_EQ(det_jit_side_cap(5), 32);
  EXPECT_EQ(det_jit_side_cap(99999), 4096);
  struct Case {
    const char* value;
    int32_t cap;
  };
  // A whole number in DET_MAX_SIDE replaces the argument and gets the same rounding and clamp
  // (2000 gives 2016). Text with letters, or an empty value, leaves the argument's 1280.
  for (const Case& c : {Case{"640", 640}, Case{"2000", 2016}, Case{"10", 32}, Case{"99999", 4096}, Case{"abc", 1280},
                        Case{"640px", 1280}, Case{"", 1280}}) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("DET_MAX_SIDE", c.value);
    EXPECT_EQ(det_jit_side_cap(1280), c.cap);
  }
}

TEST(AppleDetCanvas, NearestCanvasByAspectThenAreaThenOrder) {
  struct Case {
    const char* name;
    int rows, cols;
    std::vector<CanvasSize> canvases;
    CanvasSize chosen;
  };
  // Order of choice: the aspect closest to the page, then the larger area, then the earlier entry.
  // Canvases with a zero side are skipped, the first entry is taken when none is usable, and an
  // empty list yields det_resize_target's result.
  const std::vector<Case> cases = {
      {"square page, both square: the larger", 1000, 1000, {{640, 640}, {960, 960}}, {960, 960}},
      {"wide page", 1000, 2000, {{960, 960}, {640, 1280}}, {640, 1280}},
      {"tall page", 2000, 1000, {{960, 960}, {640, 1280}, {1280, 640}}, {1280, 640}},
      {"equal distance and area: the earlier", 1000, 1000, {{640, 960}, {960, 640}}, {640, 960}},
      {"a zero side is skipped", 1000, 1000, {{0, 640}, {640, 640}}, {640, 640}},
      {"nothing usable: the first", 1000, 1000, {{0, 640}, {640, 0}}, {0, 640}},
      {"no canvas: the target", 720, 1280, {}, {736, 1280}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nearest_det_canvas(c.rows, c.cols, c.canvases, kDetResizeDefault), c.chosen);
  }
}

}  // namespace
}  // namespace norva_ocr::apple
