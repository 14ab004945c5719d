#include "extract/extraction.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "base/quote.h"
#include "extract/growing_zip.h"
#include "extract/walkers.h"

namespace brisvane::extract {

namespace {

using Walk = Error (*)(Writer& out, File archive, const Following* following);

// The walker of `format`; none for a format this program does not unpack.
Walk walkerOf(std::string_view format) {
  if (format == "zip")
    return [](Writer& out, File archive, const Following* following) {
      if (following != nullptr) return WalkGrowingZip(out, std::move(archive), *following);
      return WalkZip(out, std::move(archive));
    };
  if (format == "tar")
    return [](Writer& out, File archive, const Following* following) {
      return WalkTar(out, std::move(archive), Compression::None, following);
    };
  if (format == "tar.gz")
    return [](Writer& out, File archive, const Following* following) {
      return WalkTar(out, std::move(archive), Compression::Gzip, following);
    };
  if (format == "7z")
    return [](Writer& out, File archive, const Following*) {
      return WalkSevenZip(out, std::move(archive));
    };
  if (format == "rar")
    return [](Writer& out, File archive, const Following*) {
      return WalkRar(out, std::move(archive));
    };
  return nullptr;
}

Error unknownFormat(std::string_view format) {
  return Error(fmt::format("cannot extract {} archives", Quote(format)));
}

} // namespace

Error Archive(const Context& context, File archive, std::string_view format,
              const std::filesystem::path& root, std::atomic<std::uint64_t>* filesWritten,
              const Following* following, const ReserveOptions& reserve) {
  const Walk walk = walkerOf(format);
  if (walk == nullptr) return unknownFormat(format);
  if (following != nullptr && !ReadsAsItDownloads(format)) {
    return Error(fmt::format("{} archives are read only when whole", Quote(format)));
  }
  Writer out(context, root, filesWritten, reserve);
  TRY(walk(out, std::move(archive), following));
  return out.Finish();
}

Error Archive(const Context& context, const std::filesystem::path& archive, std::string_view format,
              const std::filesystem::path& root, std::atomic<std::uint64_t>* filesWritten,
              const Following* following, const ReserveOptions& reserve) {
  if (walkerOf(format) == nullptr) return unknownFormat(format);
  TRY_ASSIGN(File file, File::Open(archive, O_RDONLY));
  return Archive(context, std::move(file), format, root, filesWritten, following, reserve);
}

} // namespace brisvane::extract
