#include "config/vocabulary.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/config.h"

namespace kestrune::config {
namespace {

std::string upperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

base::Status validateWith(std::string source, std::string target) {
  Config cfg = *Default();
  Mapping m;
  m.ID = "m";
  m.Source = std::move(source);
  m.Target = std::move(target);
  m.KeyTemplate = "{{.Title}}";  // a closing target needs one; the others ignore it
  cfg.Mappings = std::vector<Mapping>{m};
  return Validate(cfg);
}

// Every row of the tables must be accepted, so a row added here can never be refused by the
// configuration check it was meant to extend.
TEST(Vocabulary, ValidationAcceptsEverySourceAndEveryTargetWordAndAlias) {
  for (const SourceWord& source : kSourceWords) {
    SCOPED_TRACE(std::string(source.word));
    EXPECT_TRUE(validateWith(std::string(source.word), "alarm"));
  }
  for (const TargetKind& kind : kTargetKinds) {
    std::vector<std::string> words{std::string(kind.word), upperASCII(kind.word)};
    words.insert(words.end(), kind.aliases.begin(), kind.aliases.end());
    for (const std::string& word : words) {
      SCOPED_TRACE(word);
      EXPECT_TRUE(validateWith("any", word));
      ASSERT_NE(findTargetKind(word), nullptr);
      EXPECT_EQ(findTargetKind(word)->word, kind.word);
    }
  }
}

TEST(Vocabulary, WordsAreUniqueAndLowerCase) {
  std::set<std::string_view> seen;
  for (const TargetKind& kind : kTargetKinds) {
    EXPECT_TRUE(seen.insert(kind.word).second) << kind.word;
    for (const std::string_view alias : kind.aliases) {
      EXPECT_TRUE(seen.insert(alias).second) << alias;
      EXPECT_EQ(base::toLowerUnicode(alias), alias);
    }
    EXPECT_EQ(base::toLowerUnicode(kind.word), kind.word);
  }
  EXPECT_EQ(findTargetKind("events"), nullptr);
  EXPECT_FALSE(isSourceWord("Ntfy"));
}

}  // namespace
}  // namespace kestrune::config
