/*
 * Checks a cache that hands out values made from texts: a text it doesn't hold goes to the
 * caller's maker, and a kept one is answered without calling it. Two tests count the maker's calls
 * to see what stayed and what left. The last lets eight threads share one cache that is too small
 * for their texts.
 */
#include "base/text_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::base {
namespace {

// Counts how often each text had to be made.
struct CountingMaker {
  std::map<std::string, int> made;
  std::shared_ptr<const std::string> operator()(std::string_view text) {
    ++made[std::string(text)];
    return std::make_shared<const std::string>("v:" + std::string(text));
  }
};

TEST(TextCache, KeepsTheMostRecentlyUsedEntries) {
  TextCache<std::shared_ptr<const std::string>> cache(1, 2, 100);
  CountingMaker maker;
  // std::ref makes the cache call this very maker; with a copy, the counts would be lost.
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
  EXPECT_EQ(maker.made, (std::map<std::string, int>{{"abc", 1}, {"abcd", 3}}));
}

TEST(TextCache, GivesEveryThreadTheValueOfItsText) {
  TextCache<std::shared_ptr<const std::string>> cache(4, 8, 100);  // far fewer entries than texts
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4000; ++i) {
        // 7 and 100 share no factor, so each thread meets all 100 texts in every 100 rounds, its
        // start shifted by t.
        const std::string text = "t" + std::to_string((i * 7 + t) % 100);
        const auto v = cache.get(text, [](std::string_view s) {
          return std::make_shared<const std::string>("v:" + std::string(s));
        });
        if (*v != "v:" + text) ++wrong;
      }
    });
  }
  // Joining comes first, so the count is final and no thread still uses the cache when it is
  // destroyed.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestrune::base
