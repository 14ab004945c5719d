/*
 * Builds error messages from an operation, an optional path and the system's reason. The overloads
 * taking an errno value wrap it in a std::error_code and hand over to those taking a code, which
 * do the wording.
 */
#include "base/system_error.h"

#include <cctype>

#include <fmt/format.h>

namespace brisvane {

namespace {

// The system's reasons begin with a capital; messages here are lower-case.
std::string reason(std::error_code code) {
  std::string text = code.message();
  // tolower is undefined for negative values, hence the cast to unsigned char first. Only the
  // first byte changes.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

} // namespace

Error SystemError(std::string_view operation, int errnum) {
  return SystemError(operation, std::error_code(errnum, std::generic_category()));
}

Error SystemError(std::string_view operation, std::error_code code) {
  return Error(fmt::format("{}: {}", operation, reason(code)));
}

Error SystemError(std::string_view operation, const std::filesystem::path& path, int errnum) {
  return SystemError(operation, path, std::error_code(errnum, std::generic_category()));
}

Error SystemError(std::string_view operation, const std::filesystem::path& path,
                  std::error_code code) {
  return Error(fmt::format("{} {}: {}", operation, path.string(), reason(code)));
}

} // namespace brisvane
