#include "extract/libarchive_error.h"

#include <archive.h>

#include <string>

namespace brisvane::extract {

Error LibarchiveError(archive* reader) {
  const char* message = archive_error_string(reader);
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  if (text.empty()) text = "the archive is damaged or truncated";
  return Error(std::move(text));
}

} // namespace brisvane::extract
