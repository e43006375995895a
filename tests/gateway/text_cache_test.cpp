/*
 * Checks that a bounded cache of values made from texts evicts the least recently used entry,
 * refuses to keep long texts and returns the right value under concurrent use. A get either finds
 * the entry or calls the maker it was given, so counting maker calls reveals hits and misses. The
 * last test goes through matches and render, whose compiled patterns and templates must not be
 * mixed up between threads.
 */
#include "gateway/text_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/caches.h"
#include "gateway/match.h"
#include "gateway/render.h"

namespace kestrune::gateway {
namespace {

// Counts how often each text had to be made.
struct CountingMaker {
  // A plain map without a lock, so this maker suits just the single-threaded tests.
  std::map<std::string, int> made;
  std::shared_ptr<const std::string> operator()(std::string_view text) {
    ++made[std::string(text)];
    return std::make_shared<const std::string>("v:" + std::string(text));
  }
};

TEST(TextCache, KeepsTheMostRecentlyUsedEntries) {
  // With one shard the two entries compete directly, which makes the order of eviction
  // predictable.
  TextCache<std::shared_ptr<const std::string>> cache(1, 2, 100);
  CountingMaker maker;
  // std::ref makes the cache call this very maker; a copy would keep the counts to itself.
  const auto get = [&](const char* text) { return *cache.get(text, std::ref(maker)); };

  EXPECT_EQ(get("a"), "v:a");
  EXPECT_EQ(get("b"), "v:b");
  EXPECT_EQ(get("a"), "v:a");  // a is now the most recent
  EXPECT_EQ(get("c"), "v:c");  // b leaves
  EXPECT_EQ(get("a"), "v:a");
  EXPECT_EQ(get("b"), "v:b");  // made again; c leaves
  EXPECT_EQ(get("a"), "v:a");

  EXPECT_EQ(maker.made, (std::map<std::string, int>{{"a", 1}, {"b", 2}, {"c", 1}}));
}

TEST(TextCache, NeverKeepsLongTexts) {
  TextCache<std::shared_ptr<const std::string>> cache(2, 4, 3);
  CountingMaker maker;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*cache.get("abc", std::ref(maker)), "v:abc");
    EXPECT_EQ(*cache.get("abcd", std::ref(maker)), "v:abcd");
  }
  // The length limit of 3 is inclusive: "abc" is made once and then found, while "abcd" is made
  // anew in all three rounds but still returned.
  EXPECT_EQ(maker.made, (std::map<std::string, int>{{"abc", 1}, {"abcd", 3}}));
}

TEST(TextCache, GivesEveryThreadTheValueOfItsText) {
  TextCache<std::shared_ptr<const std::string>> cache(4, 8, 100);  // far fewer entries than texts
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4000; ++i) {
        // Since 7 and 100 share no factor, each thread walks through all 100 texts every 100
        // steps, offset by its number. At most 32 fit, so entries keep being evicted while others
        // read them.
        const std::string text = "t" + std::to_string((i * 7 + t) % 100);
        const auto v = cache.get(text, [](std::string_view s) {
          return std::make_shared<const std::string>("v:" + std::string(s));
        });
        if (*v != "v:" + text) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Patterns and templates beyond what the caches hold, from many threads at once,
// give the same answers as when each is compiled on its own.
TEST(CompiledTexts, StayCorrectUnderConcurrentUseAndEviction) {
  // Twice as many patterns as the cache has room for, so eviction is certain to happen.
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
        // A pattern that does not compile must make the mapping match nothing, even when the
        // channel fits.
        if (p % 5 == 0) mapping.TitleRegex = "(";
        const model::InboundMessage message{.Channel = "c" + std::to_string(q),
                                            .Title = "T" + std::to_string(q)};
        // For p = 12 and q = 12 a match is due; for p = 10 and q = 10 the broken title pattern
        // rules it out.
        const bool want = p == q && p % 5 != 0;
        if (matches(mapping, message) != want) ++wrong;

        // Every seventh template ends in an unclosed action, so p = 14 must give a parse error
        // while p = 15 prints the title and "/15".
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
