#include "config/config.h"

#include <array>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/folders.h"
#include "base/json.h"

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

// $<variable> when set and not empty, else $HOME followed by `underHome`. The
// XDG rules: a relative value is refused rather than taken against some
// working folder.
Result<fs::path> userDirectory(const char* variable, std::string_view underHome) {
  std::string directory = environment(variable);
  if (directory.empty()) {
    directory = environment("HOME");
    if (directory.empty()) {
      return Fail(Error(fmt::format("neither ${} nor $HOME are defined", variable)));
    }
    directory += underHome;
  } else if (!fs::path(directory).is_absolute()) {
    return Fail(Error(fmt::format("path in ${} is relative", variable)));
  }
  return fs::path(directory);
}

} // namespace

Result<fs::path> UserConfigDirectory() { return userDirectory("XDG_CONFIG_HOME", "/.config"); }

Result<fs::path> UserStateDirectory() { return userDirectory("XDG_STATE_HOME", "/.local/state"); }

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
  TRY_ASSIGN(const std::optional<std::string> text, ReadFileIfPresent(path));
  if (!text) return Fail(ErrNotPairedYet);
  Result<Config> config = decode(*text);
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
  return ReplaceFile(path, text, 0600);
}

} // namespace brisvane::config
