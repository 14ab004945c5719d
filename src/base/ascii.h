// Comparing texts the way protocols and file formats do: ASCII letters
// without regard to case, every other byte exactly.
#pragma once

#include <string_view>

namespace brisvane {

// True when `a` and `b` have the same length and differ at most in the case
// of ASCII letters. Independent of the process's locale.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

} // namespace brisvane
