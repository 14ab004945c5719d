// The game the user plays, as the process table shows it: Steam starts every
// game, its own or a shortcut, under a launch wrapper whose arguments hold
// "SteamLaunch" and "AppId=<id>", and which lives as long as the game.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace brisvane::agent {

// The app id (its digits) of a game that a process of `user` runs, looked
// up in `processTable`, /proc or a tree laid out like it: a folder per
// process, named by its id and owned by its user, holding "cmdline" (the
// arguments, each ending in a NUL byte). None when no game runs. Processes
// that end or cannot be read while it looks are passed over.
std::optional<std::string> RunningGame(const std::filesystem::path& processTable, uid_t user);

} // namespace brisvane::agent
