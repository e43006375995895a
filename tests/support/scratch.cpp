/*
 * Creates and tears down directories, mounts and the umask through system calls, with destructors
 * undoing what constructors did.
 */
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kestrune::testing {

namespace fs = std::filesystem;

fs::path makeTempDir(const char* name) {
  // mkdtemp writes the final name over the six X, so it needs a mutable buffer.
  std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  return ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Tmpfs::Tmpfs(size_t bytes) : dir_(makeTempDir("kestrune-tmpfs")) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = std::strerror(errno);
  }
}

Tmpfs::~Tmpfs() {
  // Unmounting comes first because an active mount point cannot be removed; MNT_DETACH lets it
  // succeed even while files there are still open.
  if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  fs::remove_all(dir_);
}

bool Tmpfs::remount(bool readOnly) const {
  return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
}

UmaskGuard::UmaskGuard(mode_t mask) : old_(::umask(mask)) {}

UmaskGuard::~UmaskGuard() {
  ::umask(old_);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace kestrune::testing
