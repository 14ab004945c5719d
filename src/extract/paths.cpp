#include "extract/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/quote.h"
#include "base/system_error.h"

namespace brisvane::extract {

namespace {

Error outside(std::string_view name) {
  return Error(fmt::format("{}: {}", ErrOutside.Message(), Quote(name)), ErrOutside);
}

} // namespace

Error LinkOutside(std::string_view name, std::string_view link) {
  return Error(fmt::format("{}: link {} -> {}", ErrOutside.Message(), Quote(name), Quote(link)),
               ErrOutside);
}

bool within(std::string_view root, std::string_view path) {
  const std::optional<std::string> relative = RelativePath(root, path);
  if (!relative || *relative == "." || *relative == "..") return false;
  return !relative->starts_with("../");
}

Result<std::filesystem::path> Target(const std::filesystem::path& root, std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  for (const std::string_view part : PathSegments(slashed)) {
    if (part == "..") return Fail(outside(name));
  }
  const std::string inside = CleanPath("/" + slashed);
  if (inside == "/") return Fail(outside(name));
  const std::string joined = CleanPath(root.string() + inside);
  if (!within(root.string(), joined)) return Fail(outside(name));
  return std::filesystem::path(joined);
}

Error throughLink(std::string_view root, std::string_view path) {
  const std::optional<std::string> relative = RelativePath(root, ParentPath(path));
  if (!relative) {
    return Error(fmt::format("cannot place {} relative to {}", Quote(path), Quote(root)));
  }
  std::string prefix = CleanPath(root);
  for (const std::string_view part : PathSegments(*relative)) {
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
