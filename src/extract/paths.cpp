#include "extract/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/system_error.h"

namespace brisvane::extract {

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

Error outside(std::string_view name) {
  return Error(fmt::format("{}: {}", ErrOutside.Message(), Quote(name)), ErrOutside);
}

} // namespace

Error LinkOutside(std::string_view name, std::string_view link) {
  return Error(fmt::format("{}: link {} -> {}", ErrOutside.Message(), Quote(name), Quote(link)),
               ErrOutside);
}

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  for (const std::string_view part : segments(path)) {
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  return joinSegments(kept, rooted);
}

std::string parentPath(std::string_view path) {
  const std::string cleaned = cleanPath(path);
  const size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

std::optional<std::string> relativePath(std::string_view base, std::string_view target) {
  const std::string cleanBase = cleanPath(base);
  const std::string cleanTarget = cleanPath(target);
  if ((cleanBase.front() == '/') != (cleanTarget.front() == '/')) return std::nullopt;
  const std::vector<std::string_view> from = segments(cleanBase);
  const std::vector<std::string_view> to = segments(cleanTarget);
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common])
    ++common;
  std::vector<std::string_view> steps;
  for (size_t i = common; i < from.size(); ++i) {
    // Climbing out of a ".." of the base would need to know what lies above it.
    if (from[i] == "..") return std::nullopt;
    steps.push_back("..");
  }
  for (size_t i = common; i < to.size(); ++i)
    steps.push_back(to[i]);
  return joinSegments(steps, false);
}

bool within(std::string_view root, std::string_view path) {
  const std::optional<std::string> relative = relativePath(root, path);
  if (!relative || *relative == "." || *relative == "..") return false;
  return !relative->starts_with("../");
}

Result<std::filesystem::path> Target(const std::filesystem::path& root, std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  for (const std::string_view part : segments(slashed)) {
    if (part == "..") return Fail(outside(name));
  }
  const std::string inside = cleanPath("/" + slashed);
  if (inside == "/") return Fail(outside(name));
  const std::string joined = cleanPath(root.string() + inside);
  if (!within(root.string(), joined)) return Fail(outside(name));
  return std::filesystem::path(joined);
}

Error throughLink(std::string_view root, std::string_view path) {
  const std::optional<std::string> relative = relativePath(root, parentPath(path));
  if (!relative) {
    return Error(fmt::format("cannot place {} relative to {}", Quote(path), Quote(root)));
  }
  std::string prefix = cleanPath(root);
  for (const std::string_view part : segments(*relative)) {
    if (part == "..") return outside(path);
    if (prefix != "/") prefix += '/';
    prefix += part;
    struct stat status {};
    if (::lstat(prefix.c_str(), &status) != 0) {
      if (errno == ENOENT) return Error();
      return SystemError("lstat", prefix, errno);
    }
    if (S_ISLNK(status.st_mode)) {
      return Error(
          fmt::format("{}: {} is written through a link", ErrOutside.Message(), Quote(path)),
          ErrOutside);
    }
  }
  return Error();
}

} // namespace brisvane::extract
