#include "httpserver/stoppable_semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;

TEST(StoppableSemaphore, WaitEndsWithAFreedSlotOrTheStop) {
  StoppableSemaphore slots(1);
  ASSERT_TRUE(slots.acquire({}));

  std::stop_source cancel;
  auto cancelled = std::async(std::launch::async, [&] { return slots.acquire(cancel.get_token()); });
  EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout);  // no slot is free
  cancel.request_stop();
  EXPECT_FALSE(cancelled.get());

  auto waiting = std::async(std::launch::async, [&] { return slots.acquire({}); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  slots.release();
  EXPECT_TRUE(waiting.get());

  // Once stopped, not even a free slot is taken, and the slot stays free.
  slots.release();
  EXPECT_FALSE(slots.acquire(cancel.get_token()));
  EXPECT_TRUE(slots.acquire({}));
}

}  // namespace
}  // namespace kestrune::httpserver
