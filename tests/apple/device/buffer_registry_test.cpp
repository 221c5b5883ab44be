/*
 * Checks the process-wide registry that maps a raw pointer back to the Metal buffer containing it,
 * together with the pointer's offset into that buffer. Each test registers one 4096-byte buffer in
 * SetUp and unregisters it by its base address in TearDown, so no entry outlives its test. The
 * tests cover single pointers, ranges that must end inside the buffer, unregistering by addresses
 * other than the base, and registering the same base twice.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "apple/device/buffer_registry.hpp"
#include "apple/device/metal_device.hpp"

namespace norva_ocr::apple {
namespace {

class AppleBufferRegistry : public testing::Test {
 protected:
  void SetUp() override {
    buffer = platform::Buffer::create(*mtl_device(), 4096);
    ASSERT_NE(buffer, nullptr);
    base = static_cast<uint8_t*>(buffer->contents());
    register_buffer(buffer);
  }
  void TearDown() override { unregister_buffer(base); }
  platform::BufferRef buffer;
  uint8_t* base = nullptr;
};

TEST_F(AppleBufferRegistry, ResolvesPointersInsideARegisteredBufferOnly) {
  // Preset so that a failed lookup can be seen leaving the offset unchanged.
  size_t offset = 12345;
  EXPECT_EQ(resolve_buffer(base + 100, &offset), buffer);
  EXPECT_EQ(offset, 100u);
  EXPECT_EQ(resolve_buffer(base, &offset), buffer);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(resolve_buffer(base + 4095, nullptr), buffer);

  offset = 777;
  EXPECT_EQ(resolve_buffer(base + 4096, &offset), nullptr);
  EXPECT_EQ(offset, 777u);
  EXPECT_EQ(resolve_buffer(base - 1, &offset), nullptr);
  EXPECT_EQ(resolve_buffer(nullptr, &offset), nullptr);
  EXPECT_EQ(offset, 777u);
}

TEST_F(AppleBufferRegistry, RangesMustFitInsideTheBuffer) {
  size_t offset = 0;
  // 96 + 4000 = 4096 ends exactly at the buffer's end and is accepted; starting at 97 runs one
  // byte past it and is refused.
  EXPECT_EQ(resolve_range(base + 96, 4000, &offset), buffer);
  EXPECT_EQ(offset, 96u);
  EXPECT_EQ(resolve_range(base + 97, 4000, &offset), nullptr);
  // A length of SIZE_MAX added to any address would wrap around, and the range is still refused.
  EXPECT_EQ(resolve_range(base, SIZE_MAX, &offset), nullptr);
}

TEST_F(AppleBufferRegistry, UnregisterTakesOnlyTheBaseAddress) {
  unregister_buffer(base + 8);
  unregister_buffer(nullptr);
  EXPECT_EQ(resolve_buffer(base + 8, nullptr), buffer);
  unregister_buffer(base);
  EXPECT_EQ(resolve_buffer(base + 8, nullptr), nullptr);
  // The registry released its reference; ours is the only one left.
  EXPECT_EQ(buffer.use_count(), 1);
}

TEST_F(AppleBufferRegistry, ReRegisteringAnAddressReplacesTheEntry) {
  register_buffer(buffer);
  register_buffer(nullptr);
  // A count of 2 shows that registering the same buffer again replaced its entry rather than
  // adding a second one, and that the null registration added nothing.
  EXPECT_EQ(buffer.use_count(), 2);  // ours and one registry entry
  EXPECT_EQ(resolve_buffer(base + 1, nullptr), buffer);
}

}  // namespace
}  // namespace norva_ocr::apple
