/*
 * Reads a file whole or replaces one through a temporary sibling, calling the system directly so
 * that each failure keeps its errno. A replacement runs in a fixed order: directories, temporary
 * file, write, mode, sync, close, rename, directory sync. The rename waits until the data is on
 * disk, and the directory comes last because the new name is recorded there. The first failing
 * step ends the work.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace kestrune::base {
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

// Closes a descriptor on every path that does not close it explicitly.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  // Two copies would close the same descriptor twice.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result, which for a written file may be a late write error.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works from the top down: "a/b" tries "a", then "a/b". Accepting EEXIST also covers another
// process creating the same level meanwhile.
Status makeDirectories(const std::filesystem::path& dir) {
  if (isDirectory(dir)) return {};
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    const std::string name = current.string();
    if (::mkdir(name.c_str(), kDirectoryMode) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return fail(systemError("mkdir " + name, err));
    // A plain file in the way gives EEXIST too; ENOTDIR names the real obstacle.
    if (!isDirectory(name)) return fail(systemError("mkdir " + name, ENOTDIR));
  }
  return {};
}

Status writeAll(int fd, std::string_view content, const std::string& name) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write " + name, errno));
    }
    // A write may take fewer bytes than offered, so the loop goes on with the remainder.
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status syncDirectory(const std::string& dir) {
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("open " + dir, errno));
  if (::fsync(fd.get()) != 0) return fail(systemError("sync " + dir, errno));
  return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("open " + path, errno));
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read " + path, errno));
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

Status replaceFile(const std::string& path, std::string_view content) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (auto status = makeDirectories(dir); !status) return status;
  }
  // Being in the same directory keeps the rename within one file system, where it is atomic.
  const std::string tmp = path + ".tmp";
  Descriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return fail(systemError("open " + tmp, errno));
  if (auto status = writeAll(fd.get(), content, tmp); !status) return status;
  // An earlier temporary file or the process's umask may have left other bits.
  if (::fchmod(fd.get(), kFileMode) != 0) return fail(systemError("chmod " + tmp, errno));
  // Without this, a power loss right after the rename can leave an empty file.
  if (::fsync(fd.get()) != 0) return fail(systemError("sync " + tmp, errno));
  // Closed before the rename, so a late write error leaves the old file in place.
  if (fd.close() != 0) return fail(systemError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(systemError("rename " + tmp + " " + path, errno));
  }
  // A bare file name has no parent part and lives in the working directory. A failure here comes
  // after the new content has taken the name.
  return syncDirectory(dir.empty() ? "." : dir.string());
}

}  // namespace kestrune::base
