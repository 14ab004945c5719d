// The compatibility tools (Proton builds above all) the user's Steam can run
// games with, under Steam's internal names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::steam {

// The distinct names of the custom tools declared in the "compatibilitytools.d"
// folders (the user's under `root`, then the system's) and of Steam's own
// Proton builds in the "common" folder of every Steam library, in ascending
// byte order. Never fails: what cannot be read contributes nothing, and no
// tools give an empty list.
std::vector<std::string> CompatTools(const std::filesystem::path& root);

// Internal parts of CompatTools, declared here for their tests.

// The tool names that the "compatibilitytools" / "compat_tools" block of the
// VDF file at `path` declares; none when the file cannot be read or parsed.
std::vector<std::string> CustomToolNames(const std::filesystem::path& path);

// `root` first, then every other library "path" of root's
// steamapps/libraryfolders.vdf, in the file's key order.
std::vector<std::filesystem::path> LibraryFolders(const std::filesystem::path& root);

// Steam's tool name for a folder of its own Proton builds ("Proton 9.0" gives
// "proton_9", "Proton 6.3" gives "proton_63"), or "" for any other folder.
std::string ValveProtonName(std::string_view folder);

} // namespace brisvane::steam
