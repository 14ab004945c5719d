// libFuzzer target: ParseVdf takes any bytes without crashing, and what it
// accepts can be walked in full.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "steam/vdf.h"

namespace {

size_t walk(const brisvane::steam::Node& node, int depth) {
  size_t count = 0;
  for (const auto& [key, value] : node.All()) {
    ++count;
    // Lookups without regard to case must find something for every key.
    if (node.Get(key) == nullptr) __builtin_trap();
    if (const auto* block = value.Block()) {
      if (depth >= brisvane::steam::kMaxVdfDepth) __builtin_trap();
      count += walk(*block, depth + 1);
    }
  }
  return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto node =
      brisvane::steam::ParseVdf(std::string_view(reinterpret_cast<const char*>(data), size));
  if (node) walk(*node, 0);
  return 0;
}
