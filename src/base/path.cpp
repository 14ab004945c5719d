#include "base/path.h"

#include <vector>

namespace brisvane {

namespace {

// The segments of `path` between separators, without empty and "." ones;
// they point into `path`.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string joinSegments(const std::vector<std::string_view>& parts, bool rooted) {
  std::string joined = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  return joined.empty() ? "." : joined;
}

} // namespace

std::filesystem::path CleanPath(const std::filesystem::path& whole) {
  const std::string_view path = whole.native();
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (const std::string_view part : segments(path)) {
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part); // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(part);
  }
  return joinSegments(kept, rooted);
}

std::filesystem::path JoinPath(const std::filesystem::path& base, std::string_view name) {
  std::string joined = base.native();
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

} // namespace brisvane
