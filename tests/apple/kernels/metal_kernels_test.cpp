/*
 * These tests check how MetalKernels refuses work. Parameters it cannot honour, buffers outside
 * Metal memory, counts that overflow and queues that are not Metal queues are each answered by a
 * fixed log line, with the destination zeroed or left unwritten. The fixture gives each test one
 * kernel object, a Metal queue and a random 20x30 page uploaded through that queue. Each case runs
 * its calls, synchronizes the queue inside the capture and only then checks the log and the
 * buffers. Tests that set environment variables or count log lines per process run in a child
 * process.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "apple/apple_test_util.hpp"
#include "apple/kernels/metal_kernels.hpp"
#include "apple/memory/texture_registry.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "cpu/host_device.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::apple {
namespace {

using test::as;
using test::device_alloc;
using test::warp_norm;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What the kernels said on the system log while `fn` ran, one message per line.
template <typename F>
std::string system_log_of(F fn) {
  return norva_ocr::testing_support::log_messages(norva_test::capture_stderr(fn));
}

// The refusal as log_rows() shows it.
std::string refused(const std::string& op, const std::string& param) {
  // The whole refusal line, compared exactly: a change of wording in the kernels must be matched
  // here.
  return std::string("error: kernel REFUSED: this backend cannot honour a parameter and the seam forbids silently "
                     "substituting a different value; either implement it or stop asking for it operation=") +
         op + " parameter=" + param;
}

std::string refusals(const std::string& log) {
  // Only the rows log_rows picks out by operation and parameter are kept, joined with newlines and
  // none trailing. A single refusal therefore equals one refused() line, and a second refusal adds
  // a row that makes the comparison fail.
  std::string out;
  for (const std::string& row : norva_ocr::testing_support::log_rows(log, {"operation", "parameter"}))
    out += (out.empty() ? "" : "\n") + row;
  return out;
}

bool all_zero(const float* p, size_t n) {
  // The comparison is exact; a negative zero also counts as zero.
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0.0f) return false;
  return true;
}

class AppleKernels : public testing::Test {
 protected:
  MetalKernels k;
  // Members are initialised in declaration order, so q and bgr must stay above page, which is
  // uploaded from bgr through q.
  MetalDeviceQueue q;
  cv::Mat bgr = test::random_page(20, 30, 1);
  test::DevicePage page = test::upload(bgr, q);
};

TEST_F(AppleKernels, RefusedNormalisationsZeroTheDestinationWithOneLine) {
  const int w = 8, h = 4, n = 2;
  // Sized for n crops; a resize writes only the first image.
  backend::DeviceBuffer dst = device_alloc(n * w * h * 3 * sizeof(float));
  backend::DeviceBuffer mats = device_alloc(n * 9 * sizeof(float));
  backend::DeviceBuffer widths = device_alloc(n * sizeof(int));

  backend::NormParams letterbox;
  letterbox.letterbox = true;
  backend::NormParams imagenet;
  imagenet.mean[0] = 0.485f;
  backend::NormParams off_by_one_step = warp_norm();
  // One representable float above 1/255: the warp path's constants are compared exactly, not
  // within a tolerance.
  off_by_one_step.inv_scale = std::nextafter(1.0f / 255.0f, 1.0f);
  backend::NormParams letterboxed_warp = warp_norm();
  letterboxed_warp.letterbox = true;

  struct Case {
    const char* name;
    bool warp;
    backend::NormParams norm;
    std::string line;
  };
  const std::string warp_consts =
      "NormParams::mean/inv_std/inv_scale (this backend's warp path bakes its constants in)";
  const Case cases[] = {
      {"resize letterbox", false, letterbox,
       refused("MetalKernels::resize_normalize", "NormParams::letterbox")},
      {"warp imagenet", true, imagenet, refused("MetalKernels::warp_crops", warp_consts)},
      {"warp scale one step off", true, off_by_one_step,
       refused("MetalKernels::warp_crops", warp_consts)},
      {"warp letterbox", true, letterboxed_warp,
       refused("MetalKernels::warp_crops", "NormParams::letterbox")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t floats = (c.warp ? n : 1) * w * h * 3;
    // Prefilled with 5.0 so that all_zero proves the refused call wrote zeros rather than leaving
    // the buffer alone.
    std::fill_n(as<float>(dst), n * w * h * 3, 5.0f);
    const std::string log = norva_test::capture_stderr([&] {
      if (c.warp)
        k.warp_crops(page.view, as<float>(mats), as<int>(widths), as<float>(dst), n, h, w, c.norm,
                     q);
      else
        k.resize_normalize(page.view, as<float>(dst), w, h, c.norm, q);
      // Synchronised inside the capture, so anything logged when the queued work completes lands
      // in this case's log.
      q.synchronize();
    });
    EXPECT_EQ(refusals(log), c.line) << log;
    EXPECT_TRUE(all_zero(as<float>(dst), floats));
  }
}

TEST_F(AppleKernels, DbPostprocessRefusesInTheFixedOrder) {
  backend::DeviceBuffer prob = device_alloc(16 * sizeof(float));
  backend::DeviceBuffer bits = device_alloc(16);
  struct Case {
    backend::DbPostParams params;
    const char* param;
  };
  backend::DbPostParams not_oriented, expand, components;
  not_oriented.oriented = false;
  // Each case also sets every later wrong field, so the one parameter named shows the order in
  // which they are checked: orientation, then expansion, then component count.
  not_oriented.max_components = 2000;  // also wrong: the orientation is named first
  expand.min_expand = 3.0f;
  expand.max_components = 2000;
  components.max_components = 2000;
  for (const Case& c : {Case{not_oriented, "DbPostParams::oriented=false"},
                        Case{expand, "DbPostParams::min_expand/max_expand"},
                        Case{components, "DbPostParams::max_components"}}) {
    // Starts with one box so that empty() proves the call returned nothing rather than leaving the
    // vector as it was.
    std::vector<Box> boxes{Box{}};
    const std::string log = norva_test::capture_stderr(
        [&] { boxes = k.db_postprocess(as<float>(prob), as<uint8_t>(bits), 4, 4, c.params, q); });
    EXPECT_EQ(refusals(log), refused("MetalKernels::db_postprocess", c.param)) << log;
    EXPECT_TRUE(boxes.empty());
  }
}

TEST_F(AppleKernels, MemoryOutsideMetalBuffersIsRefusedWithoutTouchingDeviceWork) {
  const int w = 6, h = 5;
  std::vector<float> host_dst(w * h * 3, 3.0f);
  backend::DeviceBuffer dst = device_alloc(w * h * 3 * sizeof(float));
  backend::NormParams norm;
  // A view over the host cv::Mat, so there is no Metal texture behind it.
  const backend::ImageView host_page = cpu::image_view_from_mat(bgr);
  struct Case {
    const char* name;
    std::function<void()> call;
    float* out;
    std::string line;
  };
  std::vector<float> host_mats(9, 0.0f);
  int one_width = 6;
  std::fill_n(as<float>(dst), w * h * 3, 3.0f);
  const Case cases[] = {
      {"resize into host memory",
       [&] { k.resize_normalize(page.view, host_dst.data(), w, h, norm, q); }, host_dst.data(),
       "[apple] resize_normalize: dst not a Metal buffer\n"},
      {"resize from a host page",
       [&] { k.resize_normalize(host_page, as<float>(dst), w, h, norm, q); }, as<float>(dst),
       "[apple] resize_normalize: no source texture\n"},
      {"warp with host matrices",
       [&] {
         k.warp_crops(page.view, host_mats.data(), &one_width, as<float>(dst), 1, h, w,
                      warp_norm(), q);
       },
       as<float>(dst), "[apple] warp_crops: buffer resolve failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled per case with 3.0, so a later case cannot pass on zeros written by an earlier one.
    std::fill_n(c.out, w * h * 3, 3.0f);
    const std::string log = system_log_of([&] {
      c.call();
      q.synchronize();
    });
    // The whole log must be this one line; an extra message from device work would fail the case.
    EXPECT_EQ(log, c.line);
    EXPECT_TRUE(all_zero(c.out, w * h * 3));
  }

  // A destination one float short of its extent is refused, not overrun.
  backend::DeviceBuffer short_dst = device_alloc(w * h * 3 * sizeof(float) - sizeof(float));
  const std::string log = system_log_of([&] {
    // A 1x1 image needs only 3 floats, so this call succeeds and logs nothing.
    k.resize_normalize(page.view, as<float>(short_dst), 1, 1, norm, q);  // fits
    // This spans w*h*3 elements, one more than the buffer holds, so the only expected line is this
    // refusal.
    k.threshold(as<float>(short_dst), as<uint8_t>(short_dst), w, h, 3, 0.5f, q);
    q.synchronize();
  });
  EXPECT_EQ(log, "[apple] threshold: buffer resolve failed\n");
}

TEST_F(AppleKernels, CountsThatOverflowAreRefusedBeforeAnyWrite) {
  // 64 bytes hold 16 floats, all set to 4.0; the first and the last are checked afterwards to show
  // nothing was written.
  backend::DeviceBuffer buf = device_alloc(64);
  std::fill_n(as<float>(buf), 16, 4.0f);
  const std::string log = system_log_of([&] {
    // INT_MAX sizes multiply past the range of int, and each kernel must notice this before
    // touching the buffer.
    k.warp_crops(page.view, as<float>(buf), as<int>(buf), as<float>(buf), INT_MAX, INT_MAX,
                 INT_MAX, warp_norm(), q);
    k.threshold(as<float>(buf), as<uint8_t>(buf), INT_MAX, INT_MAX, 2, 0.5f, q);
    k.argmax(as<float>(buf), as<int>(buf), as<float>(buf), INT_MAX, INT_MAX, INT_MAX, q);
    k.resize_normalize(page.view, as<float>(buf), INT_MAX, INT_MAX, backend::NormParams{}, q);
    q.synchronize();
  });
  // Checked with contains(), so other lines may appear between these four.
  EXPECT_TRUE(contains(log, "[apple] warp_crops: destination size overflows\n"));
  EXPECT_TRUE(contains(log, "[apple] threshold: element count overflows\n"));
  EXPECT_TRUE(contains(log, "[apple] argmax: logits size overflows\n"));
  EXPECT_TRUE(contains(log, "[apple] resize_normalize: destination size overflows\n"));
  EXPECT_EQ(as<float>(buf)[0], 4.0f);
  EXPECT_EQ(as<float>(buf)[15], 4.0f);
}

TEST_F(AppleKernels, AQueueThatIsNotAMetalQueueIsRefused) {
  cpu::HostDeviceQueue host_queue;
  backend::DeviceBuffer dst = device_alloc(4 * 4 * 3 * sizeof(float));
  std::fill_n(as<float>(dst), 48, 1.0f);
  const std::string log = system_log_of([&] {
    k.resize_normalize(page.view, as<float>(dst), 4, 4, backend::NormParams{}, host_queue);
  });
  EXPECT_EQ(log, "[apple] resize_normalize: the queue is not a Metal queue\n");
  // The destination is zeroed even though no Metal work could run.
  EXPECT_TRUE(all_zero(as<float>(dst), 48));
}

TEST_F(AppleKernels, DecodedPagesLiveInMetalMemoryUntilTheNextGoodDecode) {
  const std::string junk = "not an image at all";
  EXPECT_EQ(k.decode_image(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), q).data,
            nullptr);

  std::vector<uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", bgr, png));
  const backend::ImageView v = k.decode_image(png.data(), png.size(), q);
  ASSERT_NE(v.data, nullptr);
  EXPECT_EQ(v.kind, backend::kAppleShared);
  EXPECT_EQ(v.rows, 20);
  EXPECT_EQ(v.cols, 30);
  // PNG is lossless, so the decoded bytes must equal the BGR source, rows * cols * 3 of them.
  EXPECT_EQ(std::memcmp(v.data, bgr.data, bgr.total() * 3), 0);

  EXPECT_EQ(k.decode_image(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), q).data,
            nullptr);
  // The failed decode did not release the earlier page; its texture is still registered.
  EXPECT_NE(texture_for(v.data), nullptr);  // the earlier page is still held
  backend::DeviceBuffer dst = device_alloc(4 * 4 * 3 * sizeof(float));
  const std::string log = system_log_of([&] {
    k.resize_normalize(v, as<float>(dst), 4, 4, backend::NormParams{}, q);
    // A mark of 0 means no failure recorded since the fixture's queue was made.
    EXPECT_TRUE(q.sync_ok(0));
  });
  EXPECT_EQ(log, "");
}

TEST(AppleKernelsChild, DecodedSizeLimitsApplyBeforeDecoding) {
  EXPECT_EXIT(norva_test::in_child([] {
                // Set only in the child, so the limit does not reach the other tests in this
                // process.
                setenv("MAX_IMAGE_DIM", "64", 1);
                MetalKernels k;
                MetalDeviceQueue q;
                std::vector<uint8_t> bytes;
                for (const char* ext : {".png", ".jpg", ".bmp"}) {
                  // A 10x100 page is 100 wide, above the limit of 64, and every format must be
                  // refused.
                  if (!cv::imencode(ext, cv::Mat(10, 100, CV_8UC3, cv::Scalar::all(7)), bytes))
                    return std::string("cannot encode ") + ext;
                  if (k.decode_image(bytes.data(), bytes.size(), q).data != nullptr)
                    return std::string("oversized page decoded from ") + ext;
                }
                // An empty string is the child's success; the test expects it to exit with code 0.
                return std::string();
              }),
              testing::ExitedWithCode(0), "");
}

TEST(AppleKernelsChild, PreprocessRegionLogsOncePerProcess) {
  EXPECT_EXIT(norva_test::in_child([] {
                MetalDeviceQueue q;
                float untouched = 6.0f;
                const std::string log = system_log_of([&] {
                  for (int i = 0; i < 2; ++i) {
                    // A new kernel object each time, yet a single line is expected, so the
                    // once-only state lasts for the process, not the object.
                    MetalKernels k;
                    k.preprocess_region(backend::ImageView{}, backend::Rect{0, 0, 4, 4},
                                        backend::kPreprocLayout, &untouched, q);
                  }
                });
                if (log != "[apple] preprocess_region not implemented "
                           "(TODO(apple-fused-region-preproc))\n")
                  return "log: " + log;
                // The destination must keep its 6.0.
                return untouched == 6.0f ? std::string() : std::string("output written");
              }),
              testing::ExitedWithCode(0), "");
}

TEST(AppleKernelsChild, AFunctionMissingFromTheLibraryFailsTheKernelCall) {
  const norva_test::TempDir dir("apple_kernels");
  // A library file that lists only one function, so any other kernel call has nothing to load.
  const std::string lib = dir.write("pack_only.metallib", "norva-metallib 1\npack_bgr8_to_rgba\n");
  EXPECT_EXIT(norva_test::in_child([&] {
                setenv("NORVA_APPLE_METALLIB", lib.c_str(), 1);
                MetalKernels k;
                MetalDeviceQueue q;
                backend::DeviceBuffer buf = device_alloc(64);
                try {
                  k.argmax(as<float>(buf), as<int>(buf), as<float>(buf), 1, 1, 4, q);
                } catch (const std::runtime_error& e) {
                  // The exception text must name both the missing function and the library path.
                  const std::string want = "[apple] shader function 'argmax' missing from " + lib;
                  return e.what() == want ? std::string() : std::string(e.what());
                }
                return std::string("no exception");
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::apple
