/*
 * Checks that the SQL function for text search agrees with an FTS5 trigram index over the same
 * texts. Each case runs one needle through both and compares both answers with the expected one,
 * so a failure shows which side is off. The cases centre on letter case outside ASCII, on the
 * border between title and message, and on bytes that are not valid UTF-8.
 */
#include "journal/text_match.h"

#include <gtest/gtest.h>

#include <string>

#include "journal/sqlite.h"

namespace kestrune::journal {
namespace {

// Whether the function finds `needle` in `title` or `message`, and whether a trigram
// index over the same texts does.
struct Found {
  int64_t byFunction;
  int64_t byIndex;
};

// Asks the function directly, then stores the same texts in table t and asks the index. The
// database must already have the function defined and t created.
Found find(Database& db, const std::string& title, const std::string& message, const std::string& needle) {
  Found found{};
  auto statement = db.prepare("SELECT " + std::string(kTextContains) + "(?1, ?2, ?3)");
  statement->bindText(1, title).bindText(2, message).bindText(3, needle);
  EXPECT_TRUE(statement->step().value_or(false));
  found.byFunction = statement->int64(0);
  // Leaves the new row as the only one, so the count from the index is 0 or 1 and compares
  // directly with the function's answer.
  EXPECT_TRUE(db.exec("DELETE FROM t"));
  auto insert = db.prepare("INSERT INTO t (title, message) VALUES (?1, ?2)");
  insert->bindText(1, title).bindText(2, message);
  EXPECT_TRUE(insert->run());
  std::string phrase = "\"";
  // Inside a quoted FTS5 phrase a quote is written twice: a"b becomes "a""b". Quoting also keeps
  // words and signs in the needle from being read as query operators.
  for (char c : needle) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
  phrase += '"';
  auto match = db.prepare("SELECT count(*) FROM t WHERE t MATCH ?1");
  match->bindText(1, phrase);
  EXPECT_TRUE(match->step().value_or(false));
  found.byIndex = match->int64(0);
  return found;
}

TEST(TextMatch, FindsWhatTheIndexFinds) {
  auto db = Database::open(":memory:", Database::Mode::ReadWriteCreate).value();
  ASSERT_TRUE(defineTextMatch(db));
  // A trigram index works on runs of three characters and cannot match a shorter needle, so new
  // cases need at least three.
  ASSERT_TRUE(db.exec("CREATE VIRTUAL TABLE t USING fts5 (title, message, tokenize = 'trigram')"));
  struct Case {
    const char* name;
    std::string title;
    std::string message;
    std::string needle;
    int64_t want;
  };
  // The needle ndHa would be found if the two texts were simply joined. One literal is split after
  // \xfe because c and d are hex digits and would be read as part of the escape.
  const Case cases[] = {
      {"ASCII in either case", "Brand in HALLE 4", "", "halle 4", 1},
      {"in the message", "", "Keller voll", "KELLER", 1},
      {"not across title and message", "Brand", "Halle", "ndHa", 0},
      {"one letter outside ASCII between others", "Übung am Dach", "", "üBUNG", 1},
      {"a run of them", "", "ÄÖÜ-Straße", "äöü-strasse", 0},
      {"a run of them, spelled alike", "", "ÄÖÜ-Straße", "äöü-STRAßE", 1},
      {"a capital the index does not fold to ASCII", "İstanbul", "", "istanbul", 0},
      {"the same capital", "İstanbul", "", "İSTANBUL", 1},
      {"Greek capitals", "ΣΩΤΗΡΙΑ", "", "σωτηρια", 1},
      {"Cyrillic", "", "Пожар на складе", "ПОЖАР", 1},
      {"characters of four bytes", "🔥🔥 Feuer 🔥", "", "🔥 feu", 1},
      {"the last characters", "Feuer", "", "uer", 1},
      {"more than there is", "Fe", "", "Feu", 0},
      {"not there", "Brand", "Halle", "Wasser", 0},
      {"bytes that are no UTF-8",
       "ab\xff\xfe"
       "cd",
       "",
       "\xff\xfe"
       "C",
       1},
      {"a lone continuation byte", "x\x80yz", "", "\x80YZ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Found found = find(db, c.title, c.message, c.needle);
    EXPECT_EQ(found.byIndex, c.want);
    EXPECT_EQ(found.byFunction, c.want);
  }
}

}  // namespace
}  // namespace kestrune::journal
