#include "cli/commands.h"
#include "cli/flags.h"

namespace brisvane::cli {

Error setup(const Arguments& args, Streams io) {
  bool noService = false;
  FlagSet flags("setup");
  flags.Bool("no-service", &noService, "do not install the background service");
  TRY(flags.Parse(args, io.err));
  return NotBuiltYet("setup");
}

} // namespace brisvane::cli
