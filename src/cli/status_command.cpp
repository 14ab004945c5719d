#include "cli/commands.h"

namespace brisvane::cli {

Error status(Streams) { return NotBuiltYet("status"); }

} // namespace brisvane::cli
