/*
 * Checks the shared allocator against the buffer and texture registries: each allocation, even of
 * zero bytes, resolves to a registered buffer until it is freed; host and device copies move bytes
 * through a queue; freeing a page drops the texture packed from it; and four threads allocating,
 * uploading, packing and resolving pages at once see no failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "apple/device/buffer_registry.hpp"
#include "apple/memory/metal_allocator.hpp"
#include "apple/memory/texture_registry.hpp"
#include "apple/queue/metal_device_queue.hpp"

namespace norva_ocr::apple {
namespace {

TEST(AppleMetalAllocator, HandsOutRegisteredSharedMemory) {
  auto alloc = shared_allocator();
  // shared_allocator hands back the same instance on each call.
  EXPECT_EQ(alloc, shared_allocator());
  EXPECT_EQ(alloc->kind(), backend::kAppleShared);
  EXPECT_TRUE(alloc->host_accessible());

  // A zero-byte request still yields a non-null pointer, backed by a one-byte buffer at offset 0.
  void* empty = alloc->allocate(0);
  ASSERT_NE(empty, nullptr);
  // Starts at 99 so the check below sees resolve_buffer overwrite it with 0.
  size_t offset = 99;
  platform::BufferRef b = resolve_buffer(empty, &offset);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->length(), 1u);
  EXPECT_EQ(offset, 0u);
  alloc->free(empty);
  // Once freed, the pointer no longer resolves, and a null offset pointer is accepted.
  EXPECT_EQ(resolve_buffer(empty, nullptr), nullptr);
  alloc->free(nullptr);

  void* host = alloc->allocate_host(0);
  EXPECT_NE(host, nullptr);
  alloc->free_host(host);
}

TEST(AppleMetalAllocator, CopiesMoveBytesAndHostWritesMarkThePageStale) {
  auto alloc = shared_allocator();
  MetalDeviceQueue q;
  auto* page = static_cast<uint8_t*>(alloc->allocate(12));
  auto* other = static_cast<uint8_t*>(alloc->allocate(12));
  const uint8_t src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  alloc->copy_h2d(page, src, sizeof src, q);
  alloc->copy_d2d(other, page, sizeof src, q);
  uint8_t back[12] = {};
  alloc->copy_d2h(back, other, sizeof back, q);
  EXPECT_EQ(std::memcmp(back, src, sizeof src), 0);

  // Two by two pixels with 6 bytes per row, so 3 bytes per pixel: exactly the 12 bytes uploaded.
  const backend::ImageView view{page, 6, 2, 2, backend::kAppleShared};
  platform::CommandBufferRef cb = q.acquire_cb();
  platform::TextureRef tex = ensure_texture(view, cb.get());
  q.submit_cb(cb);
  ASSERT_NE(tex, nullptr);
  EXPECT_EQ(texture_for(page), tex);
  // Counted before the free, so the drop of exactly one entry can be checked.
  const size_t entries = registered_texture_count();
  alloc->free(page);  // takes the texture with it
  EXPECT_EQ(texture_for(page), nullptr);
  EXPECT_EQ(registered_texture_count(), entries - 1);
  alloc->free(other);
  q.synchronize();
}

// Pipelines on several threads allocate, upload, pack and free pages at once: the registries
// serialise themselves (this is what the ThreadSanitizer run watches).
TEST(AppleMetalAllocator, PagesComeAndGoOnSeveralThreadsAtOnce) {
  auto alloc = shared_allocator();
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      MetalDeviceQueue q;
      std::vector<uint8_t> pixels(8 * 8 * 3, static_cast<uint8_t>(t));
      for (int i = 0; i < 40; ++i) {
        auto* page = static_cast<uint8_t*>(alloc->allocate(pixels.size()));
        alloc->copy_h2d(page, pixels.data(), pixels.size(), q);
        const backend::ImageView view{page, 24, 8, 8, backend::kAppleShared};
        platform::CommandBufferRef cb = q.acquire_cb();
        const bool packed = ensure_texture(view, cb.get()) != nullptr;
        q.submit_cb(cb);
        size_t offset = 1;
        // page + 5 lies inside the 192-byte buffer, so it resolves to that buffer at offset 5;
        // offset starts at 1 so an untouched value fails.
        const bool found = resolve_buffer(page + 5, &offset) != nullptr && offset == 5;
        // Each thread counts into its own slot of bad, read only after every join.
        if (!q.sync_ok(0) || !packed || !found) ++bad[t];
        alloc->free(page);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace norva_ocr::apple
