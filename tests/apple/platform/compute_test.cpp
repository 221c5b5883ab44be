/*
 * Tests the library text format, loading libraries and making pipelines, the compute encoder's
 * argument limits, and the bounds check on dispatched buffers. A library file is a header line
 * followed by one function name per line. The fixture writes such a file into a folder of its own
 * for each test and turns a named function into a pipeline. Dispatches run through a command
 * queue, and a refused one shows up as the command buffer's error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "apple/kernels/shader_contract.hpp"
#include "apple/platform/compute.hpp"
#include "apple/platform/host_library_file.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::apple::platform {
namespace {

// Every accepted case must yield argmax and warp_crops in that order. Rejections are matched on
// part of the error, which names the line where there is one.
TEST(AppleLibraryFile, ParsesNamesAndRefusesAnythingElse) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string error_part;
  };
  // A single line of '#', one byte over the limit: it would read as a comment, so this is refused
  // on size alone.
  const std::string big(detail::kMaxLibraryFileBytes + 1, '#');
  const Case cases[] = {
      {"plain", "norva-metallib 1\nargmax\nwarp_crops\n", true, ""},
      {"comments, blank lines, CRLF, no final newline",
       "# c\r\n\r\nnorva-metallib 1\r\n# c\nargmax\r\n\nwarp_crops", true, ""},
      {"wrong header", "norva-metallib 2\nargmax\n", false, "line 1: expected"},
      {"name before header", "argmax\nnorva-metallib 1\n", false, "line 1: expected"},
      {"empty", "", false, "empty file"},
      {"header only", "norva-metallib 1\n# nothing\n", false, "lists no function"},
      {"name with a blank", "norva-metallib 1\nargmax x\n", false, "line 2: 'argmax x' is not"},
      {"name starting with a digit", "norva-metallib 1\n9lives\n", false, "is not a function"},
      {"name listed twice", "norva-metallib 1\nargmax\nwarp_crops\nargmax\n", false,
       "line 4: function 'argmax' listed twice"},
      {"NUL byte", std::string("norva-metallib 1\narg\0max\n", 25), false, "NUL"},
      {"too large", big, false, "larger than"},
      {"over-long name", "norva-metallib 1\n" + std::string(129, 'a') + "\n", false,
       "is not a function name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    std::string error;
    // The parser's error is printed on a mismatch, so a wrong verdict shows its reason.
    EXPECT_EQ(detail::parse_library_file(c.text, names, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(names, (std::vector<std::string>{"argmax", "warp_crops"}));
    } else {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
}

class AppleCompute : public testing::Test {
 protected:
  // Overwrites the one path on each call and returns it; binary mode keeps the bytes exactly as
  // given.
  std::string write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  // A pipeline for `name`, through a library that lists it, as a native layer makes one.
  PipelineRef pipeline(const std::string& name) {
    std::string error;
    auto library = Library::load(device, write("norva-metallib 1\n" + name + "\n"), error);
    // A null at either step yields a null pipeline instead of a throw, so callers test the result
    // with ASSERT_NE.
    auto function = library ? library->function(name) : nullptr;
    return function ? ComputePipelineState::create(device, *function, error) : nullptr;
  }
  Device& device = *system_default_device();
  // A folder per case: ctest runs the cases of this fixture side by side, and one case's
  // clean-up must not remove the library another is loading.
  norva_test::TempDir dir_{"apple_compute"};
  std::string path_ = dir_.file("test.metallib");
};

// A missing path and a character device get different messages. function() returns any listed
// name, but create succeeds only for names the host layer implements, and otherwise reports which
// one.
TEST_F(AppleCompute, LibraryListsFunctionsAndOnlyImplementedOnesBecomePipelines) {
  std::string error;
  EXPECT_EQ(Library::load(device, path_ + ".absent", error), nullptr);
  EXPECT_EQ(error, "no such file");
  EXPECT_EQ(Library::load(device, "/dev/zero", error), nullptr);
  EXPECT_EQ(error, "not a regular file (a character device)");

  auto library =
      Library::load(device, write("norva-metallib 1\nargmax\nshiny_new_kernel\n"), error);
  ASSERT_NE(library, nullptr) << error;
  // Lookup is limited to the names the file lists.
  EXPECT_EQ(library->function("warp_crops"), nullptr);
  ASSERT_NE(library->function("argmax"), nullptr);
  EXPECT_NE(ComputePipelineState::create(device, *library->function("argmax"), error), nullptr);
  EXPECT_EQ(ComputePipelineState::create(device, *library->function("shiny_new_kernel"), error),
            nullptr);
  EXPECT_EQ(error, "the host layer has no implementation of 'shiny_new_kernel'");
}

TEST_F(AppleCompute, EncoderRefusesBindingsOutsideItsLimits) {
  auto queue = CommandQueue::create(device);
  CommandBufferRef cb = queue->command_buffer();
  ComputeEncoder enc(*cb);
  auto buffer = Buffer::create(device, 64);
  const int32_t word = 1;
  // These checks happen as each call is made, before any pipeline is set: dispatching first is a
  // logic error.
  EXPECT_THROW(enc.dispatch_threads({1, 1, 1}, {1, 1, 1}), std::logic_error);  // no pipeline
  // Offset 65 lies beyond the 64-byte buffer.
  EXPECT_THROW(enc.set_buffer(buffer, 65, 0), std::out_of_range);
  // A slot index equal to the limit is refused; the same goes for textures.
  EXPECT_THROW(enc.set_buffer(buffer, 0, ComputeEncoder::kMaxBuffers), std::out_of_range);
  EXPECT_THROW(enc.set_texture(nullptr, ComputeEncoder::kMaxTextures), std::out_of_range);
  // Zero bytes and one byte over kMaxBytesLength are both invalid arguments.
  EXPECT_THROW(enc.set_bytes(&word, 0, 1), std::invalid_argument);
  std::vector<uint8_t> too_long(ComputeEncoder::kMaxBytesLength + 1);
  EXPECT_THROW(enc.set_bytes(too_long.data(), too_long.size(), 1), std::invalid_argument);

  enc.set_pipeline(pipeline(kFnThresholdU8));
  // With a pipeline set, a zero group dimension and a group of 64 × 32 = 2048 threads are both
  // refused.
  EXPECT_THROW(enc.dispatch_threads({1, 1, 1}, {0, 1, 1}), std::invalid_argument);
  EXPECT_THROW(enc.dispatch_threads({1, 1, 1}, {64, 32, 1}), std::invalid_argument);
  enc.end_encoding();
  // After end_encoding, the encoder refuses further bindings.
  EXPECT_THROW(enc.set_buffer(buffer, 0, 0), std::logic_error);
}

// A dispatch whose buffers are shorter than the work it describes fails its command buffer
// instead of writing past them.
TEST_F(AppleCompute, ShortBuffersFailTheCommandBufferAndAreNotOverrun) {
  auto queue = CommandQueue::create(device);
  auto threshold = pipeline(kFnThresholdU8);
  ASSERT_NE(threshold, nullptr);
  // map holds 16 floats and mask 16 bytes, matching count 16: one mask byte per element.
  auto map = Buffer::create(device, 16 * sizeof(float));
  auto mask = Buffer::create(device, 16);
  const float thresh = 0.5f;
  const int32_t count = 16;

  struct Case {
    const char* name;
    size_t mask_offset;
    bool ok;
  };
  // Offsetting mask by 1 leaves 15 bytes for 16 elements; the buffer fails with an error naming
  // the function, the slot and the size, and nothing is written past the end.
  for (const Case c : {Case{"fits", 0, true}, Case{"mask one byte short", 1, false}}) {
    SCOPED_TRACE(c.name);
    CommandBufferRef cb = queue->command_buffer();
    ComputeEncoder enc(*cb);
    enc.set_pipeline(threshold);
    enc.set_buffer(map, 0, 0);
    enc.set_buffer(mask, c.mask_offset, 1);
    enc.set_bytes(&thresh, sizeof thresh, 2);
    enc.set_bytes(&count, sizeof count, 3);
    // One thread per element, in groups of at most 256.
    enc.dispatch_threads({16, 1, 1}, {256, 1, 1});
    enc.end_encoding();
    cb->commit();
    ASSERT_TRUE(cb->wait_until_completed(60000));
    EXPECT_EQ(cb->status() == CommandBufferStatus::kCompleted, c.ok) << cb->error();
    if (!c.ok) {
      EXPECT_NE(cb->error().find("threshold_u8: buffer 1 holds 15 bytes"), std::string::npos)
          << cb->error();
    }
  }
}

}  // namespace
}  // namespace norva_ocr::apple::platform
