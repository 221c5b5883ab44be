// Textures of the platform layer: what `Texture::create` answers when it cannot make one.
#include "apple/platform/texture.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/child.hpp"

namespace norva_ocr::apple::platform {
namespace {

// No texture rather than an exception, as the device answers, so that callers need only
// check for null: sides outside the device's range, and memory that cannot be had.
TEST(AppleTexture, CreateGivesNullForSidesOutOfRangeAndMemoryThatCannotBeHad) {
  Device& device = *system_default_device();
  for (const auto& [w, h] : {std::pair{0, 4}, {4, 0}, {-1, 4}, {Texture::kMaxSide + 1, 4}, {4, Texture::kMaxSide + 1}})
    EXPECT_EQ(Texture::create(device, w, h, kShaderRead), nullptr) << w << "x" << h;
  const TextureRef small = Texture::create(device, 3, 2, kShaderRead | kShaderWrite);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->width(), 3);
  EXPECT_EQ(small->height(), 2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators abort instead
  EXPECT_EXIT(norva_test::in_child([] {
                // A quarter of the gibibyte the largest texture needs is left to the process.
                norva_test::limit_address_space_to_current_plus(size_t{1} << 28);
                try {
                  const TextureRef big = Texture::create(*system_default_device(), Texture::kMaxSide,
                                                         Texture::kMaxSide, kShaderRead);
                  return big == nullptr ? std::string() : std::string("made a texture past the memory limit");
                } catch (const std::exception& e) {
                  return std::string("threw: ") + e.what();
                }
              }),
              ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace norva_ocr::apple::platform
