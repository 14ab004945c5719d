// The errors that say Steam cannot be driven right now, in a header of their
// own so that the client and the files it is built from can all name them.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace brisvane::steam {

// Wrapped by every failure that means Steam cannot be driven now but may be
// later: its endpoint or page is missing, or the connection broke.
inline const Error ErrSteamUnreachable = Error("steam is not reachable");

// "steam is not reachable: <cause>", keeping ErrSteamUnreachable reachable.
inline Error Unreachable(std::string_view cause) {
  return Error(fmt::format("{}: {}", ErrSteamUnreachable.Message(), cause), ErrSteamUnreachable);
}
inline Error Unreachable(const Error& cause) { return Unreachable(cause.Message()); }

} // namespace brisvane::steam
