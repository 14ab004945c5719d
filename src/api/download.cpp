#include <fcntl.h>

#include <memory>

#include <fmt/format.h>

#include "api/client.h"
#include "base/files.h"
#include "base/timer.h"

namespace brisvane::api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFetchLimit = size_t{32} * 1024 * 1024;
constexpr size_t kReadBufferSize = size_t{1024} * 1024;
// The disk is handed the file this much at a time while it arrives, so that
// the flush at the end finds little left to write.
constexpr int64_t kWritebackStep = int64_t{8} * 1024 * 1024;

} // namespace

Fetched Client::Fetch(const Context& context, std::string_view path) {
  Fetched fetched;
  Result<Response> response = Request(context, "GET", path);
  if (!response) {
    fetched.Err = response.error();
    return fetched;
  }
  if (response->Status() != 200) {
    fetched.Err = StatusError(*response);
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
  TRY_ASSIGN(File file, File::Open(destination, O_WRONLY | O_CREAT, 0644));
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
  default: return StatusError(response);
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
