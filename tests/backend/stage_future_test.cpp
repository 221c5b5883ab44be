/*
 * Pins down how StageFuture owns pending work. get runs the callable at most once and later
 * returns a default value, and a ready future hands out its value once. Destruction runs
 * still-pending work and swallows what it throws. A move passes the pending work to the new owner,
 * and assigning over a pending future runs its work first.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "norva_ocr/backend/stage_future.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::backend {
namespace {

using Boxes = std::vector<Box>;

TEST(StageFuture, EmptyFutureYieldsEmptyValue) {
  StageFuture<Boxes> f;
  EXPECT_TRUE(f.get().empty());
}

TEST(StageFuture, GetRunsCallableOnce) {
  int runs = 0;
  StageFuture<int> f([&] { return ++runs; });
  EXPECT_EQ(f.get(), 1);
  EXPECT_EQ(f.get(), 0);  // consumed: default value, callable not run again
  EXPECT_EQ(runs, 1);
}

TEST(StageFuture, ReadyFutureReturnsValueOnce) {
  Boxes one{Box{{{0, 0}, {10, 0}, {10, 5}, {0, 5}}}};
  auto f = StageFuture<Boxes>::ready(one);
  EXPECT_EQ(f.get(), one);
  EXPECT_TRUE(f.get().empty());
}

TEST(StageFuture, DestructionRunsPendingWorkAndSwallowsException) {
  int runs = 0;
  EXPECT_NO_THROW({
    StageFuture<int> f([&]() -> int {
      ++runs;
      throw std::runtime_error("device failed");
    });
  });
  EXPECT_EQ(runs, 1);
}

TEST(StageFuture, GetPropagatesException) {
  StageFuture<int> f([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(f.get(), std::runtime_error);
}

TEST(StageFuture, MovedFromFutureRunsNothing) {
  int runs = 0;
  {
    StageFuture<int> a([&] { return ++runs; });
    StageFuture<int> b(std::move(a));
    // The moved-from future holds nothing: get gives the default value and runs nothing.
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(runs, 0);
    StageFuture<int> c;
    c = std::move(b);
  }
  EXPECT_EQ(runs, 1);  // only the final owner ran it, at destruction
}

TEST(StageFuture, AssigningOverPendingFutureFinishesItsWork) {
  int first = 0;
  StageFuture<int> f([&] { return ++first; });
  // The replaced callable ran during the assignment, before the ready value took its place.
  f = StageFuture<int>::ready(7);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(f.get(), 7);
}

}  // namespace
}  // namespace norva_ocr::backend
