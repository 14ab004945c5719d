// The program's usage text and build version.
#pragma once

#include <string_view>

namespace brisvane::cli {

inline constexpr std::string_view kUsage =
    "brisvane-companion installs games sent from Brisvane and adds them to Steam.\n"
    "\n"
    "  pair <server> <code>   pair with a server, using a code made in Brisvane\n"
    "                         (--install-root DIR, default ~/Games/Brisvane)\n"
    "  setup                  let Steam be driven, and start the background service\n"
    "                         (--no-service to skip the service)\n"
    "  status                 check the pairing, Steam, and what Proton builds exist\n"
    "  run                    do the work; what the service runs (--once: only\n"
    "                         what is waiting now, then exit)\n"
    "  version\n";

} // namespace brisvane::cli
