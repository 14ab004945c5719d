#include "extract/archive.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "extract/walkers.h"

namespace brisvane::extract {

bool ReadsAsItDownloads(std::string_view format) { return format == "tar" || format == "tar.gz"; }

Error Archive(const Context& context, const std::filesystem::path& archive, std::string_view format,
              const std::filesystem::path& root, std::atomic<std::uint64_t>* filesWritten,
              const Following* following, const ReserveOptions& reserve) {
  Writer out(context, root, filesWritten, reserve);
  Error walked;
  if (following != nullptr && !ReadsAsItDownloads(format)) {
    return Error(fmt::format("{} archives are read only when whole", Quote(format)));
  }
  if (format == "zip") {
    walked = WalkZip(out, archive);
  } else if (format == "tar") {
    walked = WalkTar(out, archive, Compression::None, following);
  } else if (format == "tar.gz") {
    walked = WalkTar(out, archive, Compression::Gzip, following);
  } else if (format == "7z") {
    walked = WalkSevenZip(out, archive);
  } else if (format == "rar") {
    walked = WalkRar(out, archive);
  } else {
    return Error(fmt::format("cannot extract {} archives", Quote(format)));
  }
  TRY(walked);
  return out.Finish();
}

} // namespace brisvane::extract
