#include "base/byte_size.h"

#include <fmt/format.h>

namespace brisvane {

std::string ByteSize(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1ULL << 20;
  constexpr std::uint64_t kGiB = 1ULL << 30;
  if (bytes < kGiB) return fmt::format("{} MB", bytes / kMiB);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

} // namespace brisvane
