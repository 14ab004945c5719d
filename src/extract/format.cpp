#include "extract/format.h"

namespace brisvane::extract {

bool ReadsAsItDownloads(std::string_view format) {
  return format == "zip" || format == "tar" || format == "tar.gz";
}

} // namespace brisvane::extract
