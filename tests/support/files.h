// Test support: reading and writing whole files in a test's own folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brisvane::testing {

// The bytes of `path`; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path);

// Writes `text` to `path` with permission bits `mode`, making the folders
// above it. Throws std::runtime_error when the file cannot be written.
void WriteWholeFile(const std::filesystem::path& path, std::string_view text,
                    std::filesystem::perms mode = std::filesystem::perms(0644));

} // namespace brisvane::testing
