#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/folders.h"
#include "base/json.h"
#include "base/system_error.h"

namespace brisvane::config {

namespace {

namespace fs = std::filesystem;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Result<fs::path> homeDirectory() {
  const std::string home = environment("HOME");
  if (home.empty()) return Fail(Error("$HOME is not defined"));
  return fs::path(home);
}

} // namespace

Result<fs::path> UserConfigDirectory() {
  std::string directory = environment("XDG_CONFIG_HOME");
  if (directory.empty()) {
    directory = environment("HOME");
    if (directory.empty()) {
      return Fail(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
    }
    directory += "/.config";
  } else if (!fs::path(directory).is_absolute()) {
    return Fail(Error("path in $XDG_CONFIG_HOME is relative"));
  }
  return fs::path(directory);
}

namespace {

// The fields in the order they are written, with their keys.
struct Field {
  std::string_view key;
  std::string Config::*member;
};
constexpr std::array<Field, 4> kFields{{
    {"server", &Config::Server},
    {"token", &Config::Token},
    {"deviceName", &Config::DeviceName},
    {"installRoot", &Config::InstallRoot},
}};

// An exact key match first, else one that ignores letter case.
const Field* fieldFor(const std::string& key) {
  static constexpr std::array<std::string_view, kFields.size()> kKeys{
      kFields[0].key, kFields[1].key, kFields[2].key, kFields[3].key};
  const std::optional<size_t> index = MatchJsonKey(kKeys, key);
  return index ? &kFields[*index] : nullptr;
}

// Members fill fields in the order they stand, so a later one wins; null and
// unknown keys change nothing.
Result<Config> decode(const std::string& text) {
  TRY_ASSIGN(const Json document, ParseJson(text));
  Config config;
  if (document.is_null()) return config;
  if (!document.is_object()) {
    return Fail(Error(fmt::format("expected an object, found {}", JsonTypeName(document))));
  }
  for (const auto& [key, value] : document.items()) {
    const Field* field = fieldFor(key);
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      return Fail(Error(
          fmt::format("the value of \"{}\" is {}, not a string", field->key, JsonTypeName(value))));
    }
    config.*field->member = value.get<std::string>();
  }
  return config;
}

// The whole file; ErrNotPairedYet when there is none.
Result<std::string> readConfigText(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return Fail(ErrNotPairedYet);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int error = errno;
      ::close(fd);
      return Fail(SystemError("read", path, error));
    }
    if (count == 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  ::close(fd);
  return text;
}

// Writes all of `bytes` to `path` (0600) and flushes it to the disk, so that
// the rename after it never exposes an empty file after a crash.
Error writeDurably(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("open", path, errno);
  auto failed = [&](std::string_view operation) {
    const int error = errno;
    ::close(fd);
    return SystemError(operation, path, error);
  };
  // A leftover temporary file may have wider permissions; the token must not.
  if (::fchmod(fd, 0600) != 0) return failed("chmod");
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return failed("write");
    bytes.remove_prefix(static_cast<size_t>(count));
  }
  if (::fsync(fd) != 0) return failed("sync");
  if (::close(fd) != 0) return SystemError("close", path, errno);
  return Error();
}

} // namespace

Result<fs::path> Path() {
  TRY_ASSIGN(const fs::path directory, UserConfigDirectory());
  return (directory / "brisvane-companion" / "config.json").lexically_normal();
}

Result<fs::path> DefaultInstallRoot() {
  TRY_ASSIGN(const fs::path home, homeDirectory());
  return (home / "Games" / "Brisvane").lexically_normal();
}

Result<Config> Load() {
  TRY_ASSIGN(const fs::path path, Path());
  TRY_ASSIGN(const std::string text, readConfigText(path));
  Result<Config> config = decode(text);
  if (!config) {
    return Fail(Error(fmt::format("{} is damaged ({}); pair again to rewrite it", path.string(),
                                  config.error().Message())));
  }
  if (config->Server.empty() || config->Token.empty()) return Fail(ErrNotPairedYet);
  if (config->InstallRoot.empty()) {
    TRY_ASSIGN(const fs::path root, DefaultInstallRoot());
    config->InstallRoot = root.string();
  }
  return config;
}

Error Save(const Config& config) {
  TRY_ASSIGN(const fs::path path, Path());
  TRY(MakeFolders(path.parent_path(), 0700));
  Json document = Json::object();
  for (const Field& field : kFields)
    document[std::string(field.key)] = config.*field.member;
  const std::string text = EncodeJson(document, JsonLayout::Indented) + "\n";
  fs::path temporary = path;
  temporary += ".tmp";
  TRY(writeDurably(temporary, text));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return SystemError("rename", temporary, errno);
  }
  // Make the rename itself survive a crash.
  if (const int directory = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return Error();
}

} // namespace brisvane::config
