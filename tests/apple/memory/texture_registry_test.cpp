/*
 * Checks how ensure_texture packs a B, G, R page in shared memory into an R, G, B, A texture and
 * caches it per page address and size. The texels must equal a direct repack with alpha 255. A
 * write through copy_h2d makes the next use repack into the same texture, while a plain memcpy
 * goes unnoticed. A pack lost with a failed command buffer is redone, and pages outside registered
 * buffers get no texture. With an environment variable set in a child process, the page audit logs
 * a page that changed under its texture and sums up hits; MetalImage owns a page and its
 * registered texture and drops both when replaced.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "apple/memory/metal_allocator.hpp"
#include "apple/memory/metal_image.hpp"
#include "apple/memory/texture_registry.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "apple/apple_test_util.hpp"
#include "support/child.hpp"

namespace norva_ocr::apple {
namespace {

using test::as;

// R, G, B, A rows of the texture.
std::vector<uint8_t> pixels_of(const platform::Texture& t) {
  // Four bytes per texel, rows stored one after another.
  std::vector<uint8_t> out(static_cast<size_t>(t.width()) * t.height() * 4);
  // The row pitch is width * 4, so rows are tightly packed to match the layout of out.
  t.get_bytes(out.data(), static_cast<size_t>(t.width()) * 4);
  return out;
}

// What the pack must produce from a B, G, R page.
std::vector<uint8_t> repacked(const cv::Mat& bgr) {
  std::vector<uint8_t> out;
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) {
      const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
      // Channels reversed and alpha set to 255; for example B=10, G=20, R=30 becomes 30, 20, 10,
      // 255.
      out.insert(out.end(), {p[2], p[1], p[0], 255});
    }
  return out;
}

class AppleTextures : public testing::Test {
 protected:
  // The page's texture after the work encoded for it has run.
  platform::TextureRef texture_of(const backend::ImageView& view) {
    platform::CommandBufferRef cb = q.acquire_cb();
    platform::TextureRef t = ensure_texture(view, cb.get());
    q.submit_cb(cb);
    // Waits so the encoded pack has run before the caller reads the texels.
    q.synchronize();
    return t;
  }
  MetalDeviceQueue q;
};

TEST_F(AppleTextures, PackMatchesADirectRepack) {
  struct Case {
    int rows, cols;
    size_t pad;
  };
  for (const Case c : {Case{1, 1, 0}, Case{7, 13, 5}, Case{33, 50, 0}, Case{2, 300, 1}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    const cv::Mat bgr = test::random_page(c.rows, c.cols, c.rows * 7 + c.cols);
    test::DevicePage page = test::upload(bgr, q, c.pad);
    platform::TextureRef t = texture_of(page.view);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->width(), c.cols);
    EXPECT_EQ(t->height(), c.rows);
    EXPECT_EQ(pixels_of(*t), repacked(bgr));
  }
}

TEST_F(AppleTextures, HostWritesThroughCopyH2dRepackIntoTheSameTexture) {
  const cv::Mat first = test::random_page(9, 11, 1), second = test::random_page(9, 11, 2);
  test::DevicePage page = test::upload(first, q);
  platform::TextureRef t = texture_of(page.view);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(pixels_of(*t), repacked(first));

  shared_allocator()->copy_h2d(page.memory.data, second.data, second.total() * 3, q);
  // Same address and size: the cached texture object comes back, not a new one.
  EXPECT_EQ(texture_of(page.view), t);
  // copy_h2d marked the page stale, so the pack ran again with the second page's bytes.
  EXPECT_EQ(pixels_of(*t), repacked(second));

  // A write that bypasses copy_h2d is not seen: the cached texture is used as it is.
  std::memcpy(page.memory.data, first.data, first.total() * 3);
  EXPECT_EQ(texture_of(page.view), t);
  EXPECT_EQ(pixels_of(*t), repacked(second));

  // Another size at the same address gets a texture of its own.
  backend::ImageView narrower = page.view;
  // Same address, 5 columns instead of 11.
  narrower.cols = 5;
  platform::TextureRef n = texture_of(narrower);
  ASSERT_NE(n, nullptr);
  EXPECT_NE(n, t);
  EXPECT_EQ(n->width(), 5);
  // The registry now maps the address to the newer texture.
  EXPECT_EQ(texture_for(page.view.data), n);
}

// A pack whose command buffer failed never ran: the next user packs the page again instead of
// sampling an empty (or another page's) texture.
TEST_F(AppleTextures, PackLostWithAFailedCommandBufferIsRedone) {
  const cv::Mat bgr = test::random_page(6, 8, 3);
  test::DevicePage page = test::upload(bgr, q);
  // Injected before the pack's buffer is acquired, so that buffer is the one that fails.
  q.command_queue().fail_next_command_buffer("injected");
  const uint64_t mark = q.failure_count();
  platform::TextureRef t = texture_of(page.view);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(q.failure_count(), mark + 1);
  // The failed pack never ran, so the texture does not hold the page's pixels.
  EXPECT_NE(pixels_of(*t), repacked(bgr));
  // The same texture object comes back and this time the pack runs.
  EXPECT_EQ(texture_of(page.view), t);
  EXPECT_EQ(pixels_of(*t), repacked(bgr));
}

TEST_F(AppleTextures, PagesOutsideRegisteredBuffersGetNoTexture) {
  const cv::Mat bgr = test::random_page(4, 4, 3);
  const backend::ImageView host{bgr.data, 12, 4, 4, backend::kHost};
  EXPECT_EQ(texture_of(host), nullptr);
  test::DevicePage page = test::upload(bgr, q);
  // With no command buffer to encode the pack in, no texture is given.
  EXPECT_EQ(ensure_texture(page.view, nullptr), nullptr);
  backend::ImageView overrun = page.view;
  // Five rows of 12 bytes need 60 bytes, but the buffer holds 48.
  overrun.rows = 5;  // one row past the buffer
  EXPECT_EQ(texture_of(overrun), nullptr);
  // A default view has no data to pack.
  EXPECT_EQ(texture_of(backend::ImageView{}), nullptr);
}

TEST(ApplePageAudit, CountsHitsAndReportsAPageThatChangedUnderItsTexture) {
  EXPECT_EXIT(norva_test::in_child([] {
                // Set inside the child process so other tests keep the audit off.
                setenv("NORVA_APPLE_PAGE_AUDIT", "1", 1);
                MetalDeviceQueue q;
                const cv::Mat a = test::random_page(16, 24, 4), b = test::random_page(16, 24, 5);
                test::DevicePage staging = test::upload(a, q);
                auto pack = [&] {
                  platform::CommandBufferRef cb = q.acquire_cb();
                  platform::TextureRef t = ensure_texture(staging.view, cb.get());
                  q.submit_cb(cb);
                  q.synchronize();
                  return t;
                };
                pack();
                pack();  // same page: a hit, no finding
                // The cached texture still holds page a while memory now holds b; the next pack
                // compares them and reports.
                std::memcpy(staging.memory.data, b.data, b.total() * 3);  // no copy_h2d
                const std::string log = norva_test::capture_stderr([&] {
                  pack();
                  page_audit_report("backend teardown");
                });
                const std::string stale = "[apple] PAGE AUDIT: STALE TEXTURE for ";
                if (log.find(stale) == std::string::npos ||
                    log.find(" 24x16. The kernel would have sampled ANOTHER PAGE.") ==
                        std::string::npos)
                  return "no stale line: " + log;
                // hits=2 counts the second and third packs served from the cache; one stale
                // finding; one live entry.
                if (log.find("[apple] PAGE AUDIT (backend teardown): texture cache hits=2 "
                             "STALE(wrong page)=1 live texture entries=1") == std::string::npos)
                  return "report: " + log;
                return std::string();
              }),
              testing::ExitedWithCode(0), "");
}

TEST(ApplePageAudit, ReportIsSilentWhenOff) {
  EXPECT_EXIT(norva_test::in_child([] {
                unsetenv("NORVA_APPLE_PAGE_AUDIT");
                const std::string log =
                    norva_test::capture_stderr([] { page_audit_report("backend teardown"); });
                // An empty log is the passing result, like the empty strings returned by the other
                // child tests.
                return log;
              }),
              testing::ExitedWithCode(0), "");
}

TEST(AppleMetalImage, OwnsItsPageAndTextureAndRegistersTheTexture) {
  // An empty Mat and a four-channel Mat are both refused with a null view.
  EXPECT_EQ(MetalImage::from_host_bgr(cv::Mat()).view().data, nullptr);
  EXPECT_EQ(MetalImage::from_host_bgr(cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(1))).view().data,
            nullptr);

  const cv::Mat bgr = test::random_page(6, 10, 6);
  MetalImage image = MetalImage::from_host_bgr(bgr);
  const backend::ImageView v = image.view();
  ASSERT_NE(v.data, nullptr);
  EXPECT_EQ(v.kind, backend::kAppleShared);
  // 10 columns of 3 bytes give 30 bytes per row with no padding; 6 rows give the 180 bytes
  // compared below.
  EXPECT_EQ(v.row_bytes, 30u);
  EXPECT_EQ(v.rows, 6);
  EXPECT_EQ(v.cols, 10);
  EXPECT_EQ(std::memcmp(v.data, bgr.data, 180), 0);
  EXPECT_EQ(texture_for(v.data), image.texture());
  EXPECT_EQ(pixels_of(*image.texture()), repacked(bgr));

  // The moved-from image is left with a null view.
  MetalImage moved = std::move(image);
  EXPECT_EQ(image.view().data, nullptr);
  EXPECT_EQ(moved.view().data, v.data);
  moved = MetalImage::from_host_bgr(test::random_page(2, 2, 7));
  // Assigning a new image released the old page and with it its texture entry.
  EXPECT_EQ(texture_for(v.data), nullptr);  // the replaced page took its texture along
}

}  // namespace
}  // namespace norva_ocr::apple
