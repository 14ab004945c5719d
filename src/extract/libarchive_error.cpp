#include "extract/libarchive_error.h"

#include <archive.h>

#include <string>
#include <string_view>

#include "extract/archive.h"

namespace brisvane::extract {

namespace {

// How libarchive 3.6's ZIP, 7z and RAR readers begin the message of a
// checksum that does not match; it gives them no code of their own.
constexpr std::string_view kChecksumFailures[] = {
    "ZIP bad CRC: ", "7-Zip bad CRC: ", "File CRC error", "Header CRC error", "Checksum error: ",
};

} // namespace

Error LibarchiveError(archive* reader) {
  const char* message = archive_error_string(reader);
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  if (text.empty()) text = "the archive is damaged or truncated";
  for (const std::string_view start : kChecksumFailures) {
    if (text.starts_with(start)) return Error(std::move(text), ErrChecksum);
  }
  return Error(std::move(text));
}

} // namespace brisvane::extract
