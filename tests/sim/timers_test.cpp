/*
 * Checks that a Timers object runs a callback once its time is up, and early when its stop token
 * fires.
 */
#include "divera_sim/timers.h"

#include <gtest/gtest.h>

#include <future>

namespace kestrune::sim {
namespace {

using namespace std::chrono_literals;

TEST(Timers, EndEachWaitWhenItsTimeHasComeOrItsStopFires) {
  Timers timers;
  std::promise<void> expired, cut;
  std::stop_source never, client;
  const auto started = std::chrono::steady_clock::now();
  timers.after(50ms, never.get_token(), [&] { expired.set_value(); });
  // Ten minutes exceed the 10 s limit below, so only the stop request can fulfil this promise in
  // time.
  timers.after(10min, client.get_token(), [&] { cut.set_value(); });
  ASSERT_EQ(expired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  client.request_stop();
  EXPECT_EQ(cut.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kestrune::sim
