#include "extract/archive.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "extract/writer.h"

namespace brisvane::extract {

Error Archive(const Context& context, const std::filesystem::path& archive, std::string_view format,
              const std::filesystem::path& root, std::atomic<std::uint64_t>* filesWritten) {
  writer out(context, root, filesWritten);
  Error walked;
  if (format == "zip") {
    walked = out.zip(archive);
  } else if (format == "tar") {
    walked = out.tar(archive, Compression::None);
  } else if (format == "tar.gz") {
    walked = out.tar(archive, Compression::Gzip);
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
