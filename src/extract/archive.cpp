#include "extract/archive.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "extract/writer.h"

namespace brisvane::extract {

Error Archive(const Context& context, const std::filesystem::path& archive, std::string_view format,
              const std::filesystem::path& root) {
  writer out(context, root);
  if (format == "zip") return out.zip(archive);
  if (format == "tar") return out.tar(archive, Compression::None);
  if (format == "tar.gz") return out.tar(archive, Compression::Gzip);
  if (format == "7z") return out.sevenZip(archive);
  if (format == "rar") return out.rar(archive);
  return Error(fmt::format("cannot extract {} archives", Quote(format)));
}

} // namespace brisvane::extract
