// The Steam page driver: runs JavaScript in Steam's own client page over the
// Chrome DevTools Protocol, and the shortcut operations built on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "steam/javascript.h"

namespace brisvane::steam {

// Wrapped by every failure that means Steam cannot be driven now but may be
// later: its endpoint or page is missing, or the connection broke.
inline const Error ErrSteamUnreachable = Error("steam is not reachable");

// Incoming messages larger than this end the evaluation.
inline constexpr size_t kMaxMessageBytes = size_t{16} * 1024 * 1024;

// Talks to Steam's remote-debugging endpoint. Holds no connection between
// calls: every evaluation looks the page up afresh and opens its own
// WebSocket connection, so a Steam restart between calls needs no recovery.
// Safe to use from several threads at once.
class Client {
public:
  // Base address of the endpoint without trailing slash, such as
  // "http://127.0.0.1:8080".
  std::string Endpoint;
  // The limit on each page-list request: connecting, sending and reading the
  // answer.
  std::chrono::nanoseconds ListTimeout = std::chrono::seconds(10);

  explicit Client(std::string endpoint) : Endpoint(std::move(endpoint)) {}
  // Moving keeps the request counter going.
  Client(Client&& other) noexcept
      : Endpoint(std::move(other.Endpoint)), ListTimeout(other.ListTimeout),
        nextID(other.nextID.load()) {}

  // Evaluates `expression` in Steam's page, awaiting a promise it returns.
  // Returns the JSON text of the value ("null" for undefined), or an error:
  // one that wraps ErrSteamUnreachable when the endpoint, the page or the
  // connection fails (also when `context` ends), "steam: <message>" when
  // the page answers with an error or the expression throws or rejects, or
  // the error of an endpoint that forms no request.
  Result<std::string> Evaluate(const Context& context, std::string_view expression);

  // Succeeds when Steam's page has SteamClient.Apps loaded. Fails with
  // Evaluate's error, or "steam is not reachable: SteamClient is not loaded".
  Error Ready(const Context& context);

  // The shortcut operations. Each evaluates one call of SteamClient.Apps
  // with its texts passed as string literals; Evaluate's errors come back
  // unchanged, but for a call that throws a TypeError or ReferenceError
  // because Steam's page lacks the function, SteamClient.Apps or SteamClient:
  // one more evaluation finds which, and the call fails with "Steam's page
  // has no <that>; Steam may have changed its script interface" (the page's
  // own error wrapped).

  // Adds a non-Steam shortcut and returns its app id (1 to 4294967295).
  // Fails also with "steam: AddShortcut returned <text>, not an app id".
  Result<uint32_t> AddShortcut(const Context& context, std::string_view name,
                               std::string_view executable, std::string_view startFolder,
                               std::string_view launchOptions);
  Error SetShortcutName(const Context& context, uint32_t appId, std::string_view name);
  Error SetShortcutLaunchOptions(const Context& context, uint32_t appId,
                                 std::string_view launchOptions);
  Error SpecifyCompatTool(const Context& context, uint32_t appId, std::string_view toolName);
  // Clears the artwork slot `assetType` (a failure there is passed over),
  // then sets `image` (bytes of type `imageType`, "png" or "jpg") into it.
  // Returns the setting's error.
  Error SetArtwork(const Context& context, uint32_t appId, std::string_view image,
                   std::string_view imageType, int assetType);
  Error RemoveShortcut(const Context& context, uint32_t appId);

private:
  // The page lookup: the WebSocket address of Steam's shared page.
  Result<std::string> context(const Context& ctx);

  std::atomic<int64_t> nextID{0}; // the last request id handed out
};

// A Client for $BRISVANE_STEAM_DEBUGGER without its trailing slashes when
// that is set and not empty, else for "http://127.0.0.1:8080".
Client NewClient();

} // namespace brisvane::steam
