#include <fmt/format.h>

#include "cli/commands.h"

namespace brisvane::cli {

Error NotBuiltYet(std::string_view command) {
  return Error(fmt::format("the {} command is not available in this build yet", command));
}

} // namespace brisvane::cli
