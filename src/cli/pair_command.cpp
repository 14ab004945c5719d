#include "cli/commands.h"
#include "cli/flags.h"

namespace brisvane::cli {

Error pair(const Arguments& args, Streams io) {
  std::string installRoot;
  FlagSet flags("pair");
  flags.String("install-root", &installRoot, "where games are installed");
  // Flags may follow the server and code.
  TRY(flags.Parse(reorder(args), io.err));
  return NotBuiltYet("pair");
}

} // namespace brisvane::cli
