// The store under faults of the file system and of the process: a directory
// that turns read-only during a save, a full disk, and kill -9 at random
// moments while it saves. Each test prints its figure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "base/atomic_file.h"
#include "config/config_json.h"
#include "config/store.h"
#include "support/scratch.h"

extern char** environ;

namespace kestrune::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::makeTempDir;
using testing::Tmpfs;

std::string contentOf(const std::string& path) {
  auto text = base::readFile(path);
  return text ? *text : "<" + text.error().text() + ">";
}

// A valid document that differs from `cfg`.
Config changed(Config cfg, std::string name) {
  cfg.Mappings->front().Name = std::move(name);
  return cfg;
}

TEST(StoreFaults, DirectoryTurnedReadOnlyDuringASave) {
  Tmpfs tmpfs(1 << 20);
  MOUNT_OR_SKIP(tmpfs);
  const std::string path = tmpfs.file("config.json");
  auto store = Store::Open(path).value();
  const Config before = store->Get();
  const std::string fileBefore = contentOf(path);

  // The document is changed under the store's lock and the file system turns
  // read-only before the store writes.
  const auto status = store->Update([&](Config& cfg) -> base::Status {
    cfg = changed(cfg, "never saved");
    if (!tmpfs.remount(true)) return base::fail("remount failed: " + std::string(std::strerror(errno)));
    return {};
  });
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("Read-only file system"), std::string::npos) << status.error().text();
  EXPECT_EQ(store->Get(), before);
  EXPECT_EQ(contentOf(path), fileBefore);
  const auto replaced = store->Replace(changed(before, "never saved either"));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(store->Get(), before);
  EXPECT_EQ(contentOf(path), fileBefore);

  // Writable again, the next save goes through.
  ASSERT_TRUE(tmpfs.remount(false));
  ASSERT_TRUE(store->Replace(changed(before, "saved")));
  EXPECT_EQ(Store::Open(path).value()->Get().Mappings->front().Name, "saved");
  if (!HasFailure()) {
    std::printf(
        "[figure] read-only directory: 2 of 2 failed saves reported, memory and file kept the old "
        "document\n");
  }
}

TEST(StoreFaults, FullDiskKeepsTheOldDocument) {
  Tmpfs tmpfs(64 << 10);
  MOUNT_OR_SKIP(tmpfs);
  const std::string path = tmpfs.file("config.json");
  auto store = Store::Open(path).value();
  const Config before = store->Get();
  const std::string fileBefore = contentOf(path);

  // Fills what is left of the file system.
  {
    std::ofstream filler(tmpfs.file("filler"), std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  const auto status = store->Replace(changed(before, std::string(8192, 'n')));
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("No space left on device"), std::string::npos)
      << status.error().text();
  EXPECT_EQ(store->Get(), before);
  EXPECT_EQ(contentOf(path), fileBefore);

  fs::remove(tmpfs.file("filler"));
  ASSERT_TRUE(store->Replace(changed(before, "fits again")));
  EXPECT_EQ(Store::Open(path).value()->Get().Mappings->front().Name, "fits again");
  if (!HasFailure()) {
    std::printf("[figure] full disk: the failed save was reported, memory and file kept the old document\n");
  }
}

// The saver helper, running; reads its "saving" line before returning.
class Saver {
 public:
  explicit Saver(const std::string& path) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const char* argv[] = {KESTRUNE_STORE_SAVER, path.c_str(), nullptr};
    if (posix_spawn(&pid_, KESTRUNE_STORE_SAVER, &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    pollfd ready{out[0], POLLIN, 0};
    char line[16] = {};
    started_ = pid_ > 0 && ::poll(&ready, 1, 10000) == 1 && ::read(out[0], line, sizeof line) > 0;
    ::close(out[0]);
  }
  ~Saver() { kill(); }
  bool started() const { return started_; }
  // Kills it with SIGKILL; true when that is what ended it (not an error of its own).
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

// The generation of a document the saver wrote: every mapping carries the same
// "gen N" name; -1 for anything else.
long generationOf(const Config& cfg) {
  if (!cfg.Mappings || cfg.Mappings->empty()) return -1;
  const std::string name = cfg.Mappings->front().Name;
  for (const Mapping& m : *cfg.Mappings) {
    if (m.Name != name) return -1;
  }
  return name.starts_with("gen ") ? std::stol(name.substr(4)) : 0;
}

TEST(StoreFaults, KillNineDuringSavesLeavesAWholeDocument) {
  constexpr int kRounds = 200;
  const fs::path dir = makeTempDir("kestrune-kill");
  const std::string path = (dir / "config.json").string();
  ASSERT_TRUE(Store::Open(path));  // writes the default document

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pauseMicros(0, 20000);
  long last = 0;
  int intact = 0;
  int midSave = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    Saver saver(path);
    ASSERT_TRUE(saver.started());
    // Now and then a longer pause, so that saves complete even where each one waits
    // long for the disk (a loaded machine, a sanitizer build).
    const bool settle = round % 20 == 19;
    std::this_thread::sleep_for(settle ? std::chrono::microseconds(500'000)
                                       : std::chrono::microseconds(pauseMicros(random)));
    ASSERT_TRUE(saver.kill()) << "the saver ended on its own";
    if (fs::exists(path + ".tmp")) ++midSave;

    // The file reads, is exactly what a save writes, and is no older than before.
    const std::string text = contentOf(path);
    const auto cfg = readConfig(text);
    const long generation = cfg ? generationOf(*cfg) : -1;
    const bool whole = cfg && writeConfig(*cfg) + "\n" == text && generation >= last;
    EXPECT_TRUE(whole) << text.substr(0, 200);
    if (!whole) continue;
    ++intact;
    last = generation;
  }
  fs::remove_all(dir);
  std::printf(
      "[figure] kill -9 during saves: %d of %d files intact, %d kills left a temporary file, %ld saves\n",
      intact, kRounds, midSave, last);
  EXPECT_EQ(intact, kRounds);
  EXPECT_GT(last, 0);  // the kills met a saver that was saving
}

}  // namespace
}  // namespace kestrune::config
