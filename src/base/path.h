// Lexical path rules shared by every folder: no file system access.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brisvane {

// The shortest lexically equal form of `path`: repeated separators collapsed,
// "." segments dropped, "name/.." pairs removed ("/.." at the root stays the
// root), no trailing separator; "." for an empty result.
std::filesystem::path CleanPath(const std::filesystem::path& path);

// `base` and `name` joined by one separator and cleaned. Unlike the `/` of
// std::filesystem, an absolute `name` lands below `base`.
std::filesystem::path JoinPath(const std::filesystem::path& base, std::string_view name);

} // namespace brisvane
