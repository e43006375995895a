#include "journal/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <string>

namespace kestrune::journal {
namespace {

// Each call opens a separate, empty database that vanishes with its connection, so the tests share
// no state.
Database memory() {
  auto db = Database::open(":memory:", Database::Mode::ReadWriteCreate);
  EXPECT_TRUE(db) << db.error().text();
  return std::move(*db);
}

// The table name is joined into the SQL because a parameter can stand for a value but not for a
// table.
int64_t rows(Database& db, const char* table) {
  return db.queryInt64(std::string("SELECT count(*) FROM ") + table).value();
}

TEST(Statement, BindsEveryTypeAndReadsItBack) {
  Database db = memory();
  ASSERT_TRUE(db.exec("CREATE TABLE t (s TEXT, i INTEGER, d REAL, n, b BLOB)"));
  const std::array<std::byte, 3> bytes = {std::byte{0}, std::byte{0xff}, std::byte{7}};
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)").value();
  // A text with a NUL inside and quotes, which only a bound parameter keeps intact.
  const std::string text("it's \"x\"\0y", 10);
  insert.bindText(1, text).bindInt64(2, INT64_MIN).bindDouble(3, 0.1).bindNull(4).bindBlob(5, bytes);
  ASSERT_TRUE(insert.run());

  auto select = db.prepare("SELECT s, i, d, n, b, typeof(b) FROM t").value();
  // step() gives true while there is a row and false after the last one, as the end of the test
  // checks.
  ASSERT_TRUE(select.step().value());
  EXPECT_EQ(select.text(0), text);
  EXPECT_EQ(select.int64(1), INT64_MIN);
  EXPECT_EQ(select.real(2), 0.1);
  EXPECT_TRUE(select.isNull(3));
  ASSERT_EQ(select.blob(4).size(), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), select.blob(4).begin()));
  // typeof() asks SQLite how the value is stored, which shows that the bytes did not go in as
  // text.
  EXPECT_EQ(select.text(5), "blob");
  EXPECT_FALSE(select.step().value());
}

// Bind calls return the statement for chaining and so cannot return an error. The failure is kept
// and comes out of step(); after reset() the same statement can be bound properly and run.
TEST(Statement, ReportsABadBindingAtTheNextStepAndForgetsItOnReset) {
  Database db = memory();
  auto statement = db.prepare("SELECT ?1").value();
  statement.bindInt64(2, 1);  // no such parameter
  const auto row = statement.step();
  ASSERT_FALSE(row);
  EXPECT_NE(row.error().text().find("column index out of range"), std::string::npos) << row.error().text();
  statement.reset();
  statement.bindInt64(1, 5);
  ASSERT_TRUE(statement.step().value());
  EXPECT_EQ(statement.int64(0), 5);
}

TEST(Database, ErrorsCarrySQLiteMessageAndCode) {
  Database db = memory();
  const auto prepared = db.prepare("SELECT * FROM missing");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "no such table: missing");
  EXPECT_EQ(prepared.error().code(), std::error_code(SQLITE_ERROR, sqliteCategory()));

  ASSERT_TRUE(db.exec("CREATE TABLE t (k INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  const auto duplicate = db.exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(duplicate);
  // The extended code is the primary code SQLITE_CONSTRAINT (19) with a detail in the higher bits:
  // 19 + 6 * 256 = 1555. Code that compares with the plain 19 would not match it.
  EXPECT_EQ(duplicate.error().code().value(), SQLITE_CONSTRAINT_PRIMARYKEY);  // extended codes
}

TEST(Transaction, RollsBackUnlessCommitted) {
  Database db = memory();
  ASSERT_TRUE(db.exec("CREATE TABLE t (x)"));
  {
    // Neither committed nor rolled back by hand: leaving the scope has to undo the insert.
    auto transaction = Transaction::begin(db).value();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(rows(db, "t"), 0);
  {
    auto transaction = Transaction::begin(db).value();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(transaction.rollback());
    EXPECT_FALSE(transaction.commit());  // finished already
  }
  EXPECT_EQ(rows(db, "t"), 0);
  // Only the difference is checked later, so earlier commits, such as the one for CREATE TABLE, do
  // not matter.
  const uint64_t commitsBefore = db.commits();
  {
    auto transaction = Transaction::begin(db).value();
    // Two inserts in one transaction must count as a single commit.
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(transaction.commit());
  }
  EXPECT_EQ(rows(db, "t"), 2);
  EXPECT_FALSE(db.inTransaction());
  EXPECT_EQ(db.commits() - commitsBefore, 1u);
}

// The stricter setting belongs to the connection, so it has to be put back however the transaction
// ends. Both ways out are tried: a commit, and a scope left without one.
TEST(Transaction, FullDurabilityHoldsOnlyForItsOwnTransaction) {
  Database db = memory();
  ASSERT_TRUE(db.exec("PRAGMA synchronous=NORMAL; CREATE TABLE t (x)"));
  {
    auto transaction = Transaction::begin(db, Transaction::Durability::Full).value();
    EXPECT_EQ(db.queryInt64("PRAGMA synchronous").value(), 2);  // FULL
    ASSERT_TRUE(transaction.commit());
  }
  EXPECT_EQ(db.queryInt64("PRAGMA synchronous").value(), 1);                             // NORMAL again
  { auto transaction = Transaction::begin(db, Transaction::Durability::Full).value(); }  // rolled back
  EXPECT_EQ(db.queryInt64("PRAGMA synchronous").value(), 1);
}

TEST(Fault, TellsStorageFaultsApart) {
  struct Case {
    const char* name;
    base::Error error;
    Fault want;
  };
  // Extended codes must land with their primary code: SQLITE_READONLY_DBMOVED is 8 + 4 * 256 =
  // 1032 and still counts as read-only. A denied permission is grouped there too, and wrapping an
  // error must not lose its code.
  const Case cases[] = {
      {"disk full", sqliteError(SQLITE_FULL, "x"), Fault::DiskFull},
      {"read-only file", sqliteError(SQLITE_READONLY, "x"), Fault::ReadOnly},
      {"read-only database moved", sqliteError(SQLITE_READONLY_DBMOVED, "x"), Fault::ReadOnly},
      {"not a database", sqliteError(SQLITE_NOTADB, "x"), Fault::Corrupt},
      {"corrupt index", sqliteError(SQLITE_CORRUPT_INDEX, "x"), Fault::Corrupt},
      {"write error", sqliteError(SQLITE_IOERR_WRITE, "x"), Fault::IO},
      {"cannot open", sqliteError(SQLITE_CANTOPEN, "x"), Fault::IO},
      {"busy", sqliteError(SQLITE_BUSY, "x"), Fault::Other},
      {"constraint", sqliteError(SQLITE_CONSTRAINT_UNIQUE, "x"), Fault::Other},
      {"no space (errno)", base::systemError("create", ENOSPC), Fault::DiskFull},
      {"read-only file system (errno)", base::systemError("create", EROFS), Fault::ReadOnly},
      {"permission denied (errno)", base::systemError("create", EACCES), Fault::ReadOnly},
      {"no code", base::Error("plain"), Fault::Other},
      {"wrapped", wrap("journal: ", sqliteError(SQLITE_FULL, "x")), Fault::DiskFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(faultOf(c.error), c.want);
  }
}

}  // namespace
}  // namespace kestrune::journal
