/*
 * Runs Store against real files in temporary directories: opening, replacing, updating, taking
 * snapshots, and reading while a save is under way. Most tests follow one path: prepare the
 * directory, open a store, note its document and the file's text, make a change that succeeds or
 * is refused, then compare both memory and disk. ageFile and isAged work as a pair to show whether
 * a file was written again, even with the same bytes. A store goes on using the random source it
 * was opened with, so a test's own source is declared before the store and outlives it.
 */
#include "config/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/atomic_file.h"
#include "config/config_json.h"
#include "config/fixtures.h"
#include "support/scratch.h"

namespace kestrune::config {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::modeOf;
using kestrune::testing::UmaskGuard;
using testing::goldenDefault;
using testing::kFirstSecret;
using testing::TestRandom;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place and returns a pointer into this same string, so the
    // pattern must be writable and path_ must copy the result before the string goes away.
    std::string pattern = (fs::temp_directory_path() / "kestrune-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Stores declared after the directory are destroyed first, so none is left open on a path that
  // is being removed.
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  // `text` with "{dir}" standing for this directory.
  std::string expand(const std::string& text) const {
    // Replaces the first "{dir}" only, and 5 is its length: "read {dir}/c.json" in /tmp/k becomes
    // "read /tmp/k/c.json". Error texts can thus stand in constant tables although the directory's
    // name is drawn at run time.
    const size_t at = text.find("{dir}");
    return at == std::string::npos ? text : text.substr(0, at) + path_.string() + text.substr(at + 5);
  }

 private:
  fs::path path_;
};

// A failed read comes back as text in angle brackets instead of ending the test. Comparisons
// before and after an action therefore also work where the path is missing or is a directory.
std::string contentOf(const std::string& path) {
  auto text = base::readFile(path);
  return text ? *text : "<" + text.error().text() + ">";
}

// ASSERT_TRUE returns from this helper only; the calling test is marked as failed but runs on.
void writeText(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(base::replaceFile(path, text));
}

// Sets the file's modification time far into the past, so that a rewrite shows.
void ageFile(const std::string& path) {
  // The first entry is the access time, the second the modification time. isAged looks for the
  // same number of seconds, so the two must change together.
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file that cannot be examined counts as not aged, so a vanished file fails the check as a
// rewritten one does.
bool isAged(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == 1000000000;
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. On failure the
// caller gets null and has to assert on it before using the store.
std::unique_ptr<Store> openStore(const std::string& path, base::RandomSource& random) {
  auto store = Store::Open(path, random);
  EXPECT_TRUE(store) << store.error().text();
  return store ? std::move(*store) : nullptr;
}

// The defaults pass the configuration check; tests break the rule on purpose by giving a target
// such as "foo".
Mapping mapping(std::string id, std::string target = "alarm") {
  Mapping m;
  m.ID = std::move(id);
  m.Source = "ntfy";
  m.Target = std::move(target);
  return m;
}

TEST(Store, OpenCreatesTheDefaultFile) {
  UmaskGuard mask(0);  // the permissions must not depend on the mask
  TempDir dir;
  const std::string path = dir / "data/config.json";
  TestRandom random;
  auto store = openStore(path, random);
  ASSERT_TRUE(store);
  EXPECT_EQ(modeOf(dir / "data"), 0700);
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(contentOf(path), goldenDefault());
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // Holds only if the secret is made from the first 32 bytes drawn, since the source counts up
  // from 0.
  EXPECT_EQ(store->Get().Server.SessionSecret, kFirstSecret);

  // This source starts at 100 and would give another secret. Equal documents therefore show that
  // the second open took the secret from the file.
  TestRandom other(100);
  auto again = openStore(path, other);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get(), store->Get());
}

TEST(Store, OpenLoadsAnExistingFileWithoutWritingIt) {
  TempDir dir;
  const std::string path = dir / "config.json";
  writeText(path, "{}");
  ageFile(path);
  // Two stores on one file: each has to fill in the missing secret for itself, which tells a value
  // held in memory from one that was saved.
  auto first = openStore(path, base::systemRandom());
  auto second = openStore(path, base::systemRandom());
  ASSERT_TRUE(first && second);
  const Config cfg = first->Get();
  EXPECT_EQ(cfg.Version, 1);
  EXPECT_EQ(cfg.Server.Listen, ":8080");
  EXPECT_EQ(cfg.Server.AdminUsername, "admin");
  // 32 random bytes are 256 bits, which at 6 bits a character need 43 characters of unpadded
  // Base64.
  EXPECT_EQ(cfg.Server.SessionSecret.size(), 43u);
  EXPECT_FALSE(cfg.Divera.DryRun);
  // The sample mapping belongs to a newly created default document; a loaded file without mappings
  // keeps them absent.
  EXPECT_FALSE(cfg.Mappings);
  EXPECT_NE(cfg.Server.SessionSecret, second->Get().Server.SessionSecret) << "not saved, so drawn anew";
  EXPECT_EQ(contentOf(path), "{}");
  EXPECT_TRUE(isAged(path));

  // Neither rules nor version are checked on loading.
  writeText(path, R"({"version":2,"mappings":[{"id":"m","target":"foo"}]})");
  auto odd = openStore(path, base::systemRandom());
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Get().Version, 2);
  EXPECT_EQ(odd->Get().Mappings->at(0).Target, "foo");
}

TEST(Store, OpenFailures) {
  // One way for opening to fail. An error code left at its zero value means that only the text is
  // compared.
  struct Case {
    const char* name;
    std::function<void(TempDir&)> setup;
    std::string file;  // the store's path inside the directory
    std::string error;
    std::errc code = {};
    bool randomFails = false;
  };
  const Case cases[] = {
      {"empty file", [](TempDir& d) { writeText(d / "c.json", ""); }, "c.json",
       "parse config: json: incomplete JSON at offset 0"},
      {"not an object", [](TempDir& d) { writeText(d / "c.json", "[1]"); }, "c.json",
       "parse config: json: cannot unmarshal array into value of type object"},
      {"wrong type", [](TempDir& d) { writeText(d / "c.json", R"({"version":"1"})"); }, "c.json",
       "parse config: json: cannot unmarshal string into field version of type int64"},
      {"path is a directory", [](TempDir& d) { fs::create_directory(d / "c.json"); }, "c.json",
       "read {dir}/c.json: Is a directory", std::errc::is_a_directory},
      {"directory part is a file", [](TempDir& d) { writeText(d / "f", "x"); }, "f/c.json",
       "open {dir}/f/c.json: Not a directory", std::errc::not_a_directory},
      {"default cannot be written", [](TempDir& d) { fs::create_directory(d / "c.json.tmp"); }, "c.json",
       "open {dir}/c.json.tmp: Is a directory", std::errc::is_a_directory},
      {"random fails for the default", [](TempDir&) {}, "c.json", "random source unavailable", {}, true},
      {"random fails while normalising",
       [](TempDir& d) { writeText(d / "c.json", "{}"); },
       "c.json",
       "random source unavailable",
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    const std::string path = dir / c.file;
    // Taken after the setup, so it records the broken state. Where no file exists it holds the
    // read error, and finding the same error afterwards shows that the failed open left no file
    // behind.
    const std::string before = contentOf(path);
    TestRandom random;
    random.failing = c.randomFails;
    const auto store = Store::Open(path, random);
    ASSERT_FALSE(store);
    const std::string want = dir.expand(c.error);
    EXPECT_EQ(store.error().text(), want);
    if (c.code != std::errc{}) {
      EXPECT_TRUE(store.error().is(c.code));
    }
    // Parse errors must keep the JSON error as their cause, with the prefix added only in the
    // outer text.
    if (want.starts_with("parse config: ")) {
      EXPECT_EQ(store.error().kind(), base::ErrorKind::InvalidInput);
      ASSERT_NE(store.error().cause(), nullptr);
      EXPECT_EQ("parse config: " + store.error().cause()->text(), want);
    }
    EXPECT_EQ(contentOf(path), before);
  }
}

TEST(Store, ReplaceNormalisesValidatesAndSaves) {
  TempDir dir;
  const std::string path = dir / "config.json";
  auto store = openStore(path, base::systemRandom());
  ASSERT_TRUE(store);
  Config next = store->Get();
  next.Divera.TimeoutS = 0;  // filled in before the check, so accepted here
  next.Divera.BaseURL = "";
  next.Server.SessionSecret = "";
  // "Alarm" with a capital shows that the check accepts a target whatever its case.
  next.Mappings = std::vector<Mapping>{mapping("a", "Alarm"), mapping("b", "termin")};
  ASSERT_TRUE(store->Replace(next));
  const Config stored = store->Get();
  EXPECT_EQ(stored.Divera.TimeoutS, 15);
  EXPECT_EQ(stored.Divera.BaseURL, defaultBaseURL());
  EXPECT_EQ(stored.Server.SessionSecret.size(), 43u);
  EXPECT_EQ(stored.Mappings->size(), 2u);
  // Compares the file with the stored document, not with `next`: the values filled in on the way
  // must reach the disk too.
  EXPECT_EQ(contentOf(path), writeConfig(stored) + "\n");
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  auto reopened = openStore(path, base::systemRandom());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Get(), stored);
}

TEST(Store, FailedReplaceChangesNeitherMemoryNorFile) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    // breakSave runs after the store is open and makes only the save fail; repair undoes it so
    // that the file can be read again for the comparison.
    std::function<void(TempDir&)> breakSave, repair;
    std::string error;
  };
  const auto none = [](TempDir&) {};
  const Case cases[] = {
      {"rule violation", [](Config& c) { c.Mappings = std::vector<Mapping>{mapping("m", "foo")}; }, none,
       none, R"(mapping "m": unbekanntes ziel "foo")"},
      {"version 2", [](Config& c) { c.Version = 2; }, none, none, "unsupported config version 2"},
      {"temporary file cannot be created", [](Config& c) { c.Divera.AccessKey = "k"; },
       [](TempDir& d) { fs::create_directory(d / "sub/config.json.tmp"); },
       [](TempDir& d) { fs::remove(d / "sub/config.json.tmp"); },
       "open {dir}/sub/config.json.tmp: Is a directory"},
      {"directory replaced by a file", [](Config& c) { c.Divera.AccessKey = "k"; },
       [](TempDir& d) {
         // Moving the directory aside keeps the saved file intact, while the plain file put in its
         // place stops the store from creating the directory.
         fs::rename(d / "sub", d / "away");
         writeText(d / "sub", "x");
       },
       [](TempDir& d) {
         // The plain file has to go first, because a directory cannot be renamed over it.
         fs::remove(d / "sub");
         fs::rename(d / "away", d / "sub");
       },
       "mkdir {dir}/sub: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "sub/config.json";
    auto store = openStore(path, base::systemRandom());
    ASSERT_TRUE(store);
    const Config before = store->Get();
    const std::string fileBefore = contentOf(path);
    Config next = before;
    c.change(next);
    c.breakSave(dir);
    const auto status = store->Replace(next);
    // Comes before the assertions, since in the last case the original file is not reachable at
    // its path until the directory is back.
    c.repair(dir);
    ASSERT_FALSE(status);
    const std::string want = dir.expand(c.error);
    EXPECT_EQ(status.error().text(), want);
    EXPECT_EQ(store->Get(), before);
    EXPECT_EQ(contentOf(path), fileBefore);
  }
}

TEST(Store, RandomFailureInReplaceChangesNothing) {
  TempDir dir;
  const std::string path = dir / "config.json";
  TestRandom random;
  auto store = openStore(path, random);
  ASSERT_TRUE(store);
  const Config before = store->Get();
  Config next = before;
  next.Server.SessionSecret = "";
  // Switched only now because opening the store needed random bytes itself. The emptied secret
  // makes the replacement ask for new ones.
  random.failing = true;
  const auto status = store->Replace(next);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "random source unavailable");
  EXPECT_EQ(store->Get(), before);
  EXPECT_EQ(contentOf(path), goldenDefault());
}

TEST(Store, Update) {
  TempDir dir;
  const std::string path = dir / "config.json";
  writeText(path, R"({"version":2})");
  auto store = openStore(path, base::systemRandom());
  ASSERT_TRUE(store);
  const Config before = store->Get();

  // Aged after the open, so a changed time can only come from the update that follows.
  ageFile(path);
  const auto refused = store->Update([](Config& c) -> base::Status {
    // The function changes its document before it refuses, which shows that it works on a copy
    // that is dropped on failure.
    c.Server.Listen = ":1";
    return base::fail("nein");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "nein");
  EXPECT_EQ(store->Get(), before);
  EXPECT_EQ(contentOf(path), R"({"version":2})");
  EXPECT_TRUE(isAged(path));

  // Update neither validates nor checks the version, but normalises.
  ASSERT_TRUE(store->Update([](Config& c) -> base::Status {
    c.Server.AdminPasswordHash = "hash";
    c.Server.Listen = "";
    // The same mapping makes Replace fail, so its acceptance here shows that the rules are not
    // applied.
    c.Mappings = std::vector<Mapping>{mapping("m", "foo")};
    return {};
  }));
  const Config stored = store->Get();
  EXPECT_EQ(stored.Version, 2);
  EXPECT_EQ(stored.Server.AdminPasswordHash, "hash");
  EXPECT_EQ(stored.Server.Listen, ":8080");
  // The file held no secret, so this one was drawn at the open and lived in memory only. An update
  // has to save that one and not draw another.
  EXPECT_EQ(stored.Server.SessionSecret, before.Server.SessionSecret);
  EXPECT_EQ(contentOf(path), writeConfig(stored) + "\n");
}

TEST(Store, ReadersGetIsolatedCopies) {
  TempDir dir;
  auto store = openStore(dir / "config.json", base::systemRandom());
  ASSERT_TRUE(store);
  Config copy = store->Get();
  copy.Mappings->at(0).Name = "changed";
  copy.Ingress.NtfyTokens->emplace("*", "secret");
  EXPECT_EQ(store->Get().Mappings->at(0).Name, "Beispiel ntfy -> Alarm");
  EXPECT_TRUE(store->Get().Ingress.NtfyTokens->empty());

  const auto old = store->snapshot();
  // `copy` still carries the name and token changed above, so the replacement brings those in as
  // well.
  copy.Divera.AccessKey = "new";
  ASSERT_TRUE(store->Replace(copy));
  EXPECT_EQ(old->Divera.AccessKey, "");
  EXPECT_EQ(store->snapshot()->Divera.AccessKey, "new");
  EXPECT_EQ(store->snapshot()->Mappings->at(0).Name, "changed");
}

TEST(Store, SaveForcesThePermissionOfAnOldTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "config.json";
  auto store = openStore(path, base::systemRandom());
  ASSERT_TRUE(store);
  writeText(path + ".tmp", "stale");
  // The mode given when opening a file counts only if the file is created. For this leftover one,
  // 0600 must be set explicitly or the saved file would end up with 0666.
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
  ASSERT_TRUE(store->Update([](Config&) { return base::Status{}; }));
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(contentOf(path), writeConfig(store->Get()) + "\n");
}

TEST(Store, ReadersDoNotWaitForAChangeBeingSaved) {
  TempDir dir;
  const std::string path = dir / "config.json";
  auto store = openStore(path, base::systemRandom());
  ASSERT_TRUE(store);
  // Opening a FIFO for writing blocks until someone reads it: the save stalls there.
  ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0);
  std::thread saver([&] {
    (void)store->Update([](Config& c) {
      c.Server.AdminUsername = "chef";
      return base::Status{};
    });
  });
  // Gives the saver time to reach the FIFO and block there before the read starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The async policy forces a thread of its own; a deferred task would not run until get() and
  // wait_for could never report it ready.
  auto read = std::async(std::launch::async, [&] { return store->Get().Server.AdminUsername; });
  // Only noted here and asserted after the join: leaving the test now would destroy a joinable
  // thread, which ends the whole process.
  const bool answered = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Let the save go on, whatever happened, so that the test ends.
  const int fifo = ::open((path + ".tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  char drop[4096];
  // Reads until the writer closes its end, so the save cannot block on a full pipe.
  while (::read(fifo, drop, sizeof drop) > 0) {
  }
  ::close(fifo);
  saver.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(read.get(), "admin");  // the document from before the change
}

TEST(Store, ConcurrentReadersSeeWholeDocuments) {
  TempDir dir;
  auto store = openStore(dir / "config.json", base::systemRandom());
  ASSERT_TRUE(store);
  // Each document holds the same text in two members.
  const auto pair = [](int i) {
    // Captures `i` by value because the returned function outlives the call that made it.
    return [i](Config& c) {
      c.Server.AdminUsername = "user" + std::to_string(i);
      c.Divera.AccessKey = c.Server.AdminUsername;
      return base::Status{};
    };
  };
  // The default document has "admin" in one member and nothing in the other, so without this first
  // update readers would count it as torn.
  ASSERT_TRUE(store->Update(pair(0)));
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!done) {
        // Odd readers use Get and even ones copy from a snapshot, so both ways of reading run
        // against the writer.
        const Config c = r % 2 ? store->Get() : *store->snapshot();
        if (c.Divera.AccessKey != c.Server.AdminUsername) ++torn;
      }
    });
  }
  for (int i = 1; i <= 30; ++i) ASSERT_TRUE(store->Update(pair(i)));
  done = true;
  // Joining before the check makes the count final.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(store->Get().Server.AdminUsername, "user30");
}

}  // namespace
}  // namespace kestrune::config
