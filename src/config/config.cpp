#include "config/config.h"

#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/folders.h"
#include "base/json.h"

namespace brisvane::config {

namespace {

namespace fs = std::filesystem;

Result<fs::path> homeDirectory(const UserFolders& folders) {
  if (folders.Home.empty()) return Fail(Error("$HOME is not defined"));
  return fs::path(folders.Home);
}

// `value`, that of $<variable>, when not empty, else `home` followed by
// `underHome`. The XDG rules: a relative value is refused rather than taken
// against some working folder.
Result<fs::path> userDirectory(std::string_view variable, const std::string& value,
                               const std::string& home, std::string_view underHome) {
  if (value.empty()) {
    if (home.empty())
      return Fail(Error(fmt::format("neither ${} nor $HOME are defined", variable)));
    return fs::path(home + std::string(underHome));
  }
  if (!fs::path(value).is_absolute()) {
    return Fail(Error(fmt::format("path in ${} is relative", variable)));
  }
  return fs::path(value);
}

} // namespace

Result<fs::path> UserConfigDirectory(const UserFolders& folders) {
  return userDirectory("XDG_CONFIG_HOME", folders.ConfigHome, folders.Home, "/.config");
}

Result<fs::path> UserStateDirectory(const UserFolders& folders) {
  return userDirectory("XDG_STATE_HOME", folders.StateHome, folders.Home, "/.local/state");
}

namespace {

// A setting: a string, or null for none. Its failure names the key as the
// file's reader knows it.
JsonField setting(std::string_view key, std::string& target) {
  return {key, [key, &target](const Json& value) {
            if (value.is_null() || value.is_string()) return ReadJson(value, target);
            return Error(
                fmt::format("the value of \"{}\" is {}, not a string", key, JsonTypeName(value)));
          }};
}

} // namespace

// The file's reader, found by DecodeJson; members fill fields in the order
// they stand, so a later one wins, and null and unknown keys change nothing.
Error ReadJson(const Json& document, Config& config) {
  if (!document.is_null() && !document.is_object()) {
    return Error(fmt::format("expected an object, found {}", JsonTypeName(document)));
  }
  return ReadJsonObject(document, {setting("server", config.Server), setting("token", config.Token),
                                   setting("deviceName", config.DeviceName),
                                   setting("installRoot", config.InstallRoot)});
}

Result<fs::path> Path(const UserFolders& folders) {
  TRY_ASSIGN(const fs::path directory, UserConfigDirectory(folders));
  return (directory / "brisvane-companion" / "config.json").lexically_normal();
}

Result<fs::path> DefaultInstallRoot(const UserFolders& folders) {
  TRY_ASSIGN(const fs::path home, homeDirectory(folders));
  return (home / "Games" / "Brisvane").lexically_normal();
}

Result<Config> Load(const UserFolders& folders) {
  TRY_ASSIGN(const fs::path path, Path(folders));
  TRY_ASSIGN(const std::optional<std::string> text, ReadFileIfPresent(path));
  if (!text) return Fail(ErrNotPairedYet);
  Config config;
  if (Error error = DecodeJson(*text, config)) {
    return Fail(Error(fmt::format("{} is damaged ({}); pair again to rewrite it", path.string(),
                                  error.Message())));
  }
  if (config.Server.empty() || config.Token.empty()) return Fail(ErrNotPairedYet);
  if (config.InstallRoot.empty()) {
    TRY_ASSIGN(const fs::path root, DefaultInstallRoot(folders));
    config.InstallRoot = root.string();
  }
  return config;
}

Error Save(const UserFolders& folders, const Config& config) {
  TRY_ASSIGN(const fs::path path, Path(folders));
  TRY(MakeFolders(path.parent_path(), 0700));
  // Written in this order, every key always.
  JsonObject document;
  document["server"] = config.Server;
  document["token"] = config.Token;
  document["deviceName"] = config.DeviceName;
  document["installRoot"] = config.InstallRoot;
  const std::string text = EncodeJson(document, JsonLayout::Indented) + "\n";
  return ReplaceFile(path, text, 0600);
}

} // namespace brisvane::config
