// Whether the user plays a game, watched while a job downloads or waits, so
// that the job keeps out of the game's way: a transfer is stopped when a
// game starts, and the job waits until it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace brisvane::agent {

// The app id of a game that runs now, or none.
using GameLookup = std::function<std::optional<std::string>()>;

// Looks for a running game at once, on the caller's thread, and then every
// `interval` on a thread of its own, for as long as it lives; never more
// often.
class PlayWatch {
public:
  PlayWatch(GameLookup lookup, std::chrono::nanoseconds interval);
  // Stops looking, after a look under way.
  ~PlayWatch() = default;
  PlayWatch(const PlayWatch&) = delete;
  PlayWatch& operator=(const PlayWatch&) = delete;

  // The app id of the game that the last look found, if any.
  std::optional<std::string> Game() const;

  // Returns at once when the last look found no game. Otherwise calls
  // `waiting` with the game's app id, then returns once a look finds no
  // game (success) or the context ends (its error), whichever comes first.
  Error WaitForNoGame(const Context& context,
                      const std::function<void(const std::string& appId)>& waiting);

  // Cancels `transfer` as soon as a look finds a game (at once when the last
  // one did); none guards nothing. One transfer at a time.
  void Guard(std::optional<Context> transfer);

private:
  void run(const std::stop_token& stop);

  GameLookup lookup_;
  std::chrono::nanoseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::string> game_; // as the last look found it
  std::optional<Context> guarded_;
  std::jthread thread_; // last: stopped and joined before the rest goes
};

} // namespace brisvane::agent
