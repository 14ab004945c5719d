// A game's artwork, from the server's images into Steam's artwork slots.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "api/server.h"
#include "base/context.h"
#include "base/logger.h"
#include "steam/driver.h"

namespace brisvane::agent {

// Image addresses by artwork slot key; no address for none.
using Artwork = std::map<std::string, std::optional<std::string>>;

// Fetches the image of each slot Steam has ("portrait", "hero",
// "landscape") from `server` and sets it on the shortcut `appId` in `steam`.
// Other keys, slots without an address, and images in a format Steam does
// not take are passed over; every failure is logged as a warning through
// `log` and the next slot is tried.
void SetArtwork(const Context& context, api::Server& server, steam::Driver& steam,
                std::uint32_t appId, const Artwork& artwork, const Logger& log);

} // namespace brisvane::agent
