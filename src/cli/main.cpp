#include <iostream>

#include "cli/dispatcher.h"
#include "cli/environment.h"

int main(int argc, char** argv) {
  // Everything after the program name; a launcher may pass not even that.
  brisvane::cli::Arguments args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  const int status =
      brisvane::cli::Dispatch(args, {std::cout, std::cerr}, brisvane::cli::ReadEnvironment());
  std::cout.flush();
  return status;
}
