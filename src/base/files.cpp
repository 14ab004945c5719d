#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/system_error.h"

namespace brisvane {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
  explicit Descriptor(int opened) : fd(opened) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int fd;
};

// Writes all of `bytes` to `path` with `mode` and flushes them to the disk,
// so that the rename after it never exposes an empty file after a crash.
Error writeFlushed(const fs::path& path, std::string_view bytes, mode_t mode) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (file.fd < 0) return SystemError("open", path, errno);
  // A leftover temporary file may have wider permissions than the new one may.
  if (::fchmod(file.fd, mode) != 0) return SystemError("chmod", path, errno);
  while (!bytes.empty()) {
    const ssize_t count = ::write(file.fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return SystemError("write", path, errno);
    bytes.remove_prefix(static_cast<size_t>(count));
  }
  if (::fsync(file.fd) != 0) return SystemError("sync", path, errno);
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return SystemError("close", path, errno);
  return Error();
}

} // namespace

Result<std::optional<std::string>> ReadFileIfPresent(const fs::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0 && errno == ENOENT) return std::optional<std::string>();
  if (file.fd < 0) return Fail(SystemError("open", path, errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(file.fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return Fail(SystemError("read", path, errno));
    if (count == 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  return std::optional<std::string>(std::move(text));
}

Error ReplaceFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::path temporary = path;
  temporary += ".tmp";
  TRY(writeFlushed(temporary, bytes, mode));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return SystemError("rename", temporary, errno);
  }
  // Makes the rename itself survive a crash; the new file is in place either way.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.fd >= 0) ::fsync(directory.fd);
  return Error();
}

} // namespace brisvane
