#include "cli/commands.h"
#include "cli/flags.h"
#include "config/config.h"

namespace brisvane::cli {

Error run(const Arguments& args, Streams io) {
  bool once = false;
  bool verbose = false;
  FlagSet flags("run");
  flags.Bool("once", &once, "handle what is waiting, then exit");
  flags.Bool("verbose", &verbose, "log more");
  TRY(flags.Parse(args, io.err));

  // Reading the configuration first tells an unpaired device so before
  // anything else happens.
  TRY(config::Load());
  return NotBuiltYet("run");
}

} // namespace brisvane::cli
