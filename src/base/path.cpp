#include "base/path.h"

#include <vector>

namespace brisvane {

std::filesystem::path CleanPath(const std::filesystem::path& whole) {
  const std::string_view path = whole.native();
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(segment); // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(segment);
  }
  std::string cleaned = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += kept[i];
  }
  if (cleaned.empty()) cleaned = ".";
  return cleaned;
}

std::filesystem::path JoinPath(const std::filesystem::path& base, std::string_view name) {
  std::string joined = base.native();
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

} // namespace brisvane
