// The one form of the errors that say Steam cannot be driven right now.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "steam/client.h"

namespace brisvane::steam {

// "steam is not reachable: <cause>", keeping ErrSteamUnreachable reachable.
inline Error unreachable(std::string_view cause) {
  return Error(fmt::format("{}: {}", ErrSteamUnreachable.Message(), cause), ErrSteamUnreachable);
}
inline Error unreachable(const Error& cause) { return unreachable(cause.Message()); }

} // namespace brisvane::steam
