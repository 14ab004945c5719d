// A count of bytes as messages to the user give it.
#pragma once

#include <cstdint>
#include <string>

namespace brisvane {

// "1023 MB" below 1 GiB (MiB, rounded down), "1.5 GB" from 1 GiB on (GiB
// with one decimal).
std::string ByteSize(std::uint64_t bytes);

} // namespace brisvane
