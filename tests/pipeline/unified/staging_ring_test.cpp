#include "pipeline/unified/staging_ring.hpp"

#include <gtest/gtest.h>

#include "pipeline/unified/fakes.hpp"

namespace norva_ocr::pipeline {
namespace {

using norva_test::FakeAllocator;

TEST(StagingRing, FirstUseMakesTwoEntriesAndTheThirdAcquireReusesTheFirst) {
  auto alloc = std::make_shared<FakeAllocator>();
  StagingRing ring;
  ring.set_allocator(alloc);
  const auto first = ring.acquire(100);
  EXPECT_EQ(ring.size(), 2u);
  const auto second = ring.acquire(100);
  const auto third = ring.acquire(100);
  EXPECT_NE(first.first, second.first);
  EXPECT_EQ(third, first);
  EXPECT_EQ(alloc->host_allocations, 2);
  EXPECT_EQ(alloc->device_allocations, 2);
  // A smaller request reuses the larger buffers.
  EXPECT_EQ(ring.acquire(10), second);
  EXPECT_EQ(alloc->device_allocations, 2);
}

TEST(StagingRing, ALargerUploadGrowsOnlyTheEntryItLandsOn) {
  auto alloc = std::make_shared<FakeAllocator>();
  StagingRing ring;
  ring.set_allocator(alloc);
  ring.acquire(100);
  ring.acquire(100);
  ring.acquire(500);  // lands on entry 0
  EXPECT_EQ(ring.entry(0).host_capacity, 500u);
  EXPECT_EQ(ring.entry(0).device_capacity, 500u);
  EXPECT_EQ(ring.entry(0).device.bytes, 500u);
  EXPECT_EQ(ring.entry(1).host_capacity, 100u);
  EXPECT_EQ(ring.entry(1).device_capacity, 100u);
  EXPECT_EQ(alloc->host_frees, 1);
  EXPECT_EQ(alloc->device_frees, 1);
  EXPECT_EQ(alloc->live_device.size(), 2u);
}

// Work a wait gave up on may still read the page an entry held: the next page written there
// goes into new memory, as large as the old (which is freed); the host buffer stays.
TEST(StagingRing, AnEntryStillInUseGetsNewDeviceMemory) {
  auto alloc = std::make_shared<FakeAllocator>();
  StagingRing ring;
  ring.set_allocator(alloc);
  const auto first = ring.acquire(100);
  ring.acquire(100);
  alloc->still_in_use.insert(first.second);
  const auto again = ring.acquire(50);  // entry 0
  EXPECT_EQ(again.first, first.first);
  EXPECT_NE(again.second, first.second);
  EXPECT_EQ(ring.entry(0).device_capacity, 100u);
  EXPECT_EQ(alloc->live_device.count(first.second), 0u);
  // Once that work is done the entry is reused as before.
  alloc->still_in_use.clear();
  ring.acquire(100);
  EXPECT_EQ(ring.acquire(100), again);
  EXPECT_EQ(alloc->device_allocations, 3);
}

TEST(StagingRing, TrimFreesTheTailAndResetsNext) {
  auto alloc = std::make_shared<FakeAllocator>();
  StagingRing ring;
  ring.set_allocator(alloc);
  ring.reserve(5);
  for (int i = 0; i < 8; ++i) ring.acquire(64);  // next ends at 3
  EXPECT_EQ(ring.next(), 3u);
  EXPECT_EQ(alloc->live_host.size(), 5u);
  ring.trim(2);
  EXPECT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring.next(), 0u);
  EXPECT_EQ(alloc->live_host.size(), 2u);
  EXPECT_EQ(alloc->live_device.size(), 2u);
  ring.trim(4);  // nothing to do
  EXPECT_EQ(ring.size(), 2u);
}

TEST(StagingRing, FailedAllocationGivesNullAndIsRetriedNextTime) {
  auto alloc = std::make_shared<FakeAllocator>();
  StagingRing ring;
  ring.set_allocator(alloc);
  alloc->fail_device = true;
  const auto failed = ring.acquire(100);
  EXPECT_NE(failed.first, nullptr);
  EXPECT_EQ(failed.second, nullptr);
  EXPECT_EQ(ring.entry(0).device_capacity, 0u);
  alloc->fail_device = false;
  ring.acquire(100);
  const auto retried = ring.acquire(100);  // entry 0 again
  EXPECT_EQ(retried.first, failed.first);
  EXPECT_NE(retried.second, nullptr);
}

TEST(StagingRing, DestructionReturnsEveryBuffer) {
  auto alloc = std::make_shared<FakeAllocator>();
  {
    StagingRing ring;
    ring.set_allocator(alloc);
    ring.reserve(3);
    for (int i = 0; i < 3; ++i) ring.acquire(32);
  }
  EXPECT_TRUE(alloc->live_host.empty());
  EXPECT_TRUE(alloc->live_device.empty());
}

}  // namespace
}  // namespace norva_ocr::pipeline
