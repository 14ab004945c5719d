#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "api/client.h"
#include "base/system_error.h"
#include "base/timer.h"

namespace brisvane::api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFetchLimit = size_t{32} * 1024 * 1024;
constexpr size_t kReadBufferSize = size_t{1024} * 1024;
// The disk is handed the file this much at a time while it arrives, so that
// the flush at the end finds little left to write.
constexpr int64_t kWritebackStep = int64_t{8} * 1024 * 1024;

// The destination, closed on every way out.
class File {
public:
  File(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Result<File> Open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(SystemError("open", path, errno));
    return File(path, fd);
  }
  File(File&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

  Result<int64_t> Size() const {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return Fail(SystemError("stat", path_, errno));
    return static_cast<int64_t>(status.st_size);
  }

  brisvane::Error Truncate(int64_t size) const {
    if (::ftruncate(fd_, size) != 0) return SystemError("truncate", path_, errno);
    return brisvane::Error();
  }

  brisvane::Error WriteAt(std::string_view bytes, int64_t position) const {
    while (!bytes.empty()) {
      const ssize_t count = ::pwrite(fd_, bytes.data(), bytes.size(), position);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return SystemError("write", path_, errno);
      bytes.remove_prefix(static_cast<size_t>(count));
      position += count;
    }
    return brisvane::Error();
  }

  brisvane::Error Sync() const {
    if (::fsync(fd_) != 0) return SystemError("sync", path_, errno);
    return brisvane::Error();
  }

  // Starts writing bytes [from, to) to the disk without waiting for it; a
  // failure shows in Sync.
  void StartWriteback(int64_t from, int64_t to) const {
    ::sync_file_range(fd_, from, to - from, SYNC_FILE_RANGE_WRITE);
  }

private:
  std::filesystem::path path_;
  int fd_;
};

} // namespace

Fetched Client::Fetch(const Context& context, std::string_view path) {
  Fetched fetched;
  Result<Response> response = request(context, "GET", path);
  if (!response) {
    fetched.Err = response.error();
    return fetched;
  }
  if (response->Status() != 200) {
    fetched.Err = statusError(*response);
    return fetched;
  }
  fetched.ContentType = response->Header("Content-Type");
  // Whatever lies beyond the limit stays unread: an image is never that large.
  std::array<char, 65536> chunk{};
  while (fetched.Bytes.size() < kFetchLimit) {
    const size_t room = std::min(chunk.size(), kFetchLimit - fetched.Bytes.size());
    Result<size_t> count = response->Read(std::span<char>(chunk.data(), room));
    if (!count) {
      fetched.Err = count.error();
      break;
    }
    if (*count == 0) break;
    fetched.Bytes.append(chunk.data(), *count);
  }
  return fetched;
}

brisvane::Error Client::Download(const Context& context, std::string_view path,
                                 const std::filesystem::path& destination, int64_t expectedSize,
                                 const std::function<void(int64_t)>& progress,
                                 const DownloadHook& hook) {
  TRY_ASSIGN(File file, File::Open(destination));
  TRY_ASSIGN(int64_t offset, file.Size());
  if (offset > expectedSize) offset = 0;
  if (offset == expectedSize && expectedSize > 0) {
    if (hook.Started) hook.Started(offset);
    if (hook.Finished) hook.Finished(offset);
    progress(offset);
    // The attempt that wrote it may have ended before its own flush (killed,
    // stopped), and the caller builds on it as on a finished download.
    return file.Sync();
  }

  // Cancelled by the stall timer as well as with the caller's context.
  const Context download = context.WithCancel();
  std::vector<std::string> headers;
  if (offset > 0) headers.push_back(fmt::format("Range: bytes={}-", offset));
  // The status is judged before a single byte of the body is taken.
  TRY_ASSIGN(Response response, send(download, "GET", path, std::nullopt, std::move(headers)));
  switch (response.Status()) {
  case 200: offset = 0; break;
  case 206: break;
  case 416:
    TRY(file.Truncate(0));
    return brisvane::Error("the server's copy has changed; starting the download again");
  default: return statusError(response);
  }
  TRY(file.Truncate(offset));
  if (hook.Started) hook.Started(offset);

  Timer stall(options_.StallLimit, [download] { download.Cancel(); });
  const auto buffer = std::make_unique<char[]>(kReadBufferSize);
  std::optional<Clock::time_point> lastProgress;
  int64_t writtenBack = offset;
  for (;;) {
    Result<size_t> count = response.Read(std::span<char>(buffer.get(), kReadBufferSize));
    if (!count) {
      return Wrap(fmt::format("download interrupted at {} of {} bytes", offset, expectedSize),
                  count.error());
    }
    if (*count == 0) break;
    stall.Reset(options_.StallLimit);
    TRY(file.WriteAt(std::string_view(buffer.get(), *count), offset));
    offset += static_cast<int64_t>(*count);
    if (hook.Written) hook.Written(offset);
    if (offset - writtenBack >= kWritebackStep) {
      file.StartWriteback(writtenBack, offset);
      writtenBack = offset;
    }
    if (!lastProgress || Clock::now() - *lastProgress > options_.ProgressInterval) {
      progress(offset);
      lastProgress = Clock::now();
    }
  }
  stall.Stop();
  // Its reader may start on the whole archive while the rest goes on.
  if (offset == expectedSize && hook.Finished) hook.Finished(offset);
  progress(offset);
  if (offset != expectedSize) {
    return brisvane::Error(fmt::format("downloaded {} bytes, expected {}", offset, expectedSize));
  }
  return file.Sync();
}

} // namespace brisvane::api
