/*
 * Runs matches and render from eight threads at once with more distinct patterns and templates
 * than the limits allow for, and counts every answer that differs from the one computed from the
 * loop indices.
 */
#include "gateway/caches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gateway/match.h"
#include "gateway/render.h"

namespace kestrune::gateway {
namespace {

TEST(CompiledTexts, StayCorrectUnderConcurrentUseAndEviction) {
  // Twice the product of shard count and patterns per shard, so the texts cannot all stay cached.
  const int distinct = static_cast<int>(2 * limits::kCacheShards * limits::kPatternsPerShard);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        const int p = (i * 13 + t * 31) % distinct;
        const int q = (i + t) % distinct;
        config::Mapping mapping;
        mapping.ChannelRegex = "^c" + std::to_string(p) + "$";
        // An unclosed group cannot compile, so the mapping must not match even where the channel
        // does, as with p = q = 5.
        if (p % 5 == 0) mapping.TitleRegex = "(";
        const model::InboundMessage message{.Channel = "c" + std::to_string(q),
                                            .Title = "T" + std::to_string(q)};
        const bool want = p == q && p % 5 != 0;
        if (matches(mapping, message) != want) ++wrong;

        const auto text = render("{{.Title}}/" + std::to_string(p) + (p % 7 == 0 ? "{{" : ""), message);
        if (p % 7 == 0) {
          if (text || !text.error().text().starts_with("template: m:1: ")) ++wrong;
        } else if (!text || *text != "T" + std::to_string(q) + "/" + std::to_string(p)) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestrune::gateway
