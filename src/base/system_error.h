// Errors of the operating system, worded as the program's other messages.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace brisvane {

// "<operation>: <reason>", e.g. "pipe: too many open files".
Error SystemError(std::string_view operation, int errnum);
// "<operation>: <reason>" for an error of any category (the system's, Asio's,
// Beast's), e.g. "connect: connection refused".
Error SystemError(std::string_view operation, std::error_code code);
// "<operation> <path>: <reason>", e.g. "open /x/config.json: permission denied".
Error SystemError(std::string_view operation, const std::filesystem::path& path, int errnum);
Error SystemError(std::string_view operation, const std::filesystem::path& path,
                  std::error_code code);

} // namespace brisvane
