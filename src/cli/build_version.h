#pragma once

#include <string_view>

namespace brisvane::cli {

// "<label>-<first seven hex digits of the source revision>", fixed when the
// program is built ("<label>-unknown" outside a git checkout).
std::string_view BuildVersion();

} // namespace brisvane::cli
