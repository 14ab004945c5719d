#include "extract/archive.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "extract/writer.h"

namespace brisvane::extract {

bool ReadsAsItDownloads(std::string_view format) { return format == "tar" || format == "tar.gz"; }

Error Archive(const Context& context, const std::filesystem::path& archive, std::string_view format,
              const std::filesystem::path& root, const Following* following) {
  writer out(context, root);
  Error walked;
  if (following != nullptr && !ReadsAsItDownloads(format)) {
    return Error(fmt::format("{} archives are read only when whole", Quote(format)));
  }
  if (format == "zip") {
    walked = out.zip(archive);
  } else if (format == "tar") {
    walked = out.tar(archive, Compression::None, following);
  } else if (format == "tar.gz") {
    walked = out.tar(archive, Compression::Gzip, following);
  } else if (format == "7z") {
    walked = out.sevenZip(archive);
  } else if (format == "rar") {
    walked = out.rar(archive);
  } else {
    return Error(fmt::format("cannot extract {} archives", Quote(format)));
  }
  TRY(walked);
  return out.finish();
}

} // namespace brisvane::extract
