// Scratch space for tests: a fresh directory removed at the end, a small tmpfs
// of its own that a test can fill or turn read-only, and file modes. Mounting
// needs root; tests that need a tmpfs skip where it is not permitted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::testing {

// A new directory under the system's temporary directory, named "<name>-XXXXXX".
std::filesystem::path makeTempDir(const char* name);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const char* name = "kestrune-test") : path_(makeTempDir(name)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A tmpfs of `bytes` mounted on a fresh directory, unmounted and removed at the end.
class Tmpfs {
 public:
  explicit Tmpfs(size_t bytes);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  // Empty when mounted, else why not.
  const std::string& error() const { return error_; }
  std::string file(const char* name) const { return (dir_ / name).string(); }
  bool remount(bool readOnly) const;

 private:
  std::filesystem::path dir_;
  std::string error_;
};

// Runs the test body with the given file-creation mask and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask);
  ~UmaskGuard();
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

// The permission bits of the file at `path`; a file that is not there fails the test.
mode_t modeOf(const std::string& path);

#define MOUNT_OR_SKIP(fs)                                                                       \
  if (!(fs).error().empty()) {                                                                  \
    GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << (fs).error()                  \
                 << "); run as root where mount works to test read-only and full file systems"; \
  }

}  // namespace kestrune::testing
