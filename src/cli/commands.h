// The commands the dispatcher runs. Each takes the arguments after its name
// and returns success or the error that ends the process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace brisvane::cli {

// Where a command writes what the user reads.
struct Streams {
  std::ostream& out;
  std::ostream& err;
};

using Arguments = std::vector<std::string>;

Error pair(const Arguments& args, Streams io);
Error setup(const Arguments& args, Streams io);
Error status(Streams io);
Error run(const Arguments& args, Streams io);

// The error of a command whose work is not part of this build yet.
Error NotBuiltYet(std::string_view command);

} // namespace brisvane::cli
