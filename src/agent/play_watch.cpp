#include "agent/play_watch.h"

namespace brisvane::agent {

PlayWatch::PlayWatch(GameLookup lookup, std::chrono::nanoseconds interval)
    : lookup_(std::move(lookup)), interval_(interval), game_(lookup_()),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

std::optional<std::string> PlayWatch::Game() const {
  const std::scoped_lock lock(mutex_);
  return game_;
}

Error PlayWatch::WaitForNoGame(const Context& context,
                               const std::function<void(const std::string& appId)>& waiting) {
  std::unique_lock lock(mutex_);
  if (!game_) return Error();
  const std::string appId = *game_;
  lock.unlock();
  waiting(appId);
  lock.lock();
  if (!changed_.wait(lock, context.Token(), [this] { return !game_; })) return context.Err();
  return Error();
}

void PlayWatch::Guard(std::optional<Context> transfer) {
  std::unique_lock lock(mutex_);
  guarded_ = std::move(transfer);
  if (!game_ || !guarded_) return;
  const Context stopping = *guarded_;
  lock.unlock();
  stopping.Cancel();
}

void PlayWatch::run(const std::stop_token& stop) {
  for (;;) {
    std::unique_lock lock(mutex_);
    // Nothing but the stop ends the pause between looks early.
    if (changed_.wait_for(lock, stop, interval_, [&stop] { return stop.stop_requested(); })) {
      return;
    }
    lock.unlock();
    std::optional<std::string> game = lookup_();
    lock.lock();
    game_ = std::move(game);
    std::optional<Context> stopping;
    if (game_) stopping = guarded_;
    lock.unlock();
    changed_.notify_all();
    // Cancelling only wakes the transfer; it never blocks.
    if (stopping) stopping->Cancel();
  }
}

} // namespace brisvane::agent
