#include "steam/compat_tools.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/ascii.h"
#include "base/files.h"
#include "steam/vdf.h"

namespace brisvane::steam {

namespace {

namespace fs = std::filesystem;

// The file's text; a file that is missing or cannot be read has none.
std::optional<std::string> readFile(const fs::path& path) {
  Result<std::optional<std::string>> text = ReadFileIfPresent(path);
  return text ? std::move(*text) : std::nullopt;
}

// The names in `folder`, in byte order as a shell's glob lists them; a folder
// that cannot be listed gives what was read before the failure.
std::vector<std::string> entryNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Files matching <folder>/*/compatibilitytool.vdf, then <folder>/*.vdf. The
// names are listed rather than globbed, so that a folder whose own path
// holds glob characters is still read as written.
std::vector<fs::path> toolFiles(const fs::path& folder) {
  const std::vector<std::string> names = entryNames(folder);
  std::vector<fs::path> files;
  for (const std::string& name : names) {
    const fs::path file = folder / name / "compatibilitytool.vdf";
    std::error_code error;
    if (fs::exists(fs::symlink_status(file, error))) files.push_back(file);
  }
  for (const std::string& name : names) {
    if (name.ends_with(".vdf")) files.push_back(folder / name);
  }
  return files;
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordByte(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Moves past one or more ASCII digits at the start of `text` and returns
// them; empty when there are none.
std::string_view digits(std::string_view& text) {
  size_t count = 0;
  while (count < text.size() && isAsciiDigit(text[count]))
    ++count;
  const std::string_view run = text.substr(0, count);
  text.remove_prefix(count);
  return run;
}

} // namespace

std::string ValveProtonName(std::string_view folder) {
  if (folder == "Proton - Experimental") return "proton_experimental";
  if (EqualIgnoringCase(folder, "Proton Hotfix")) return "proton_hotfix";
  // By hand, "^Proton (\d+)\.(\d+)\b" with ASCII digits and word characters.
  std::string_view rest = folder;
  if (!rest.starts_with("Proton ")) return "";
  rest.remove_prefix(7);
  const std::string_view major = digits(rest);
  if (major.empty() || !rest.starts_with('.')) return "";
  rest.remove_prefix(1);
  const std::string_view minor = digits(rest);
  // The digits run as far as they go, so only a letter or an underscore can
  // stand right after them and deny the word boundary.
  if (minor.empty() || (!rest.empty() && isWordByte(rest.front()))) return "";
  if (minor == "0") return "proton_" + std::string(major);
  return "proton_" + std::string(major) + std::string(minor);
}

std::vector<std::string> CustomToolNames(const fs::path& path) {
  const std::optional<std::string> text = readFile(path);
  if (!text) return {};
  const Result<Node> root = ParseVdf(*text);
  if (!root) return {};
  const Value* block = Get(&*root, "compatibilitytools");
  const Value* tools = Get(block ? block->Block() : nullptr, "compat_tools");
  if (tools == nullptr || tools->Block() == nullptr) return {};
  std::vector<std::string> names;
  for (const auto& entry : tools->Block()->All())
    names.push_back(entry.first);
  return names;
}

std::vector<fs::path> LibraryFolders(const fs::path& root) {
  std::vector<fs::path> folders{root};
  const std::optional<std::string> text = readFile(root / "steamapps" / "libraryfolders.vdf");
  if (!text) return folders;
  const Result<Node> document = ParseVdf(*text);
  if (!document) return folders;
  const Value* libraries = document->Get("libraryfolders");
  if (libraries == nullptr || libraries->Block() == nullptr) return folders;
  for (const auto& entry : libraries->Block()->All()) {
    const Value* path = Get(entry.second.Block(), "path");
    const std::string* library = path ? path->Text() : nullptr;
    if (library != nullptr && *library != root.native()) folders.emplace_back(*library);
  }
  return folders;
}

std::vector<std::string> CompatTools(const fs::path& root) {
  std::set<std::string> names;
  for (const fs::path& folder :
       {root / "compatibilitytools.d", fs::path("/usr/share/steam/compatibilitytools.d")}) {
    for (const fs::path& file : toolFiles(folder)) {
      for (std::string& name : CustomToolNames(file))
        names.insert(std::move(name));
    }
  }
  for (const fs::path& library : LibraryFolders(root)) {
    const fs::path common = library / "steamapps" / "common";
    for (const std::string& entry : entryNames(common)) {
      std::string name = ValveProtonName(entry);
      std::error_code error;
      if (!name.empty() && fs::is_directory(fs::symlink_status(common / entry, error))) {
        names.insert(std::move(name));
      }
    }
  }
  return {names.begin(), names.end()};
}

} // namespace brisvane::steam
