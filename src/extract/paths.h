// The path rules every extracted member passes: where a member belongs inside
// the extraction root, and whether a path would be reached through a link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brisvane::extract {

// Wrapped by every refusal on path grounds, so callers can test for it with Is().
inline const Error ErrOutside = Error("archive entry points outside the install folder");

// The path inside `root` at which the member (or server-named relative path)
// `name` belongs. Backslashes count as separators and an absolute name is
// re-rooted inside `root`. Fails with "<ErrOutside>: <quoted name>", wrapping
// ErrOutside, when `name` has a ".." segment (even one that stays inside) or
// names the root itself (empty, ".", "./", "/").
Result<std::filesystem::path> Target(const std::filesystem::path& root, std::string_view name);

// "<ErrOutside>: link <quoted name> -> <quoted link>", wrapping ErrOutside:
// the refusal of a link member whose target leads out of the root or names it.
Error LinkOutside(std::string_view name, std::string_view link);

// Whether `path` lies strictly below `root`, judged on the cleaned text of
// both; false for the root itself and for a relative path against an absolute one.
bool within(std::string_view root, std::string_view path);

// Success when no folder between `root` (not examined) and the parent of
// `path` is a symbolic link, wherever it points; folders that do not exist
// yet end the search. A link fails with "<ErrOutside>: <quoted path> is
// written through a link"; a failed look-up with the system's error.
Error throughLink(std::string_view root, std::string_view path);

} // namespace brisvane::extract
