// Whole small files: read at once, replaced at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brisvane {

// The whole file at `path`, or no text when there is no such file. Fails with
// the system's error naming the operation and the path.
Result<std::optional<std::string>> ReadFileIfPresent(const std::filesystem::path& path);

// Replaces the file at `path` whole with `bytes`, so that a reader or a crash
// finds the old file or the new one, never part of one: the bytes go to
// "<path>.tmp" (made or reset to `mode`), are flushed to the disk, and the
// temporary file is renamed over `path`, the rename flushed through its
// folder. The folder must exist. Fails with the system's error naming the
// operation and the path; the old file is then left as it was.
Error ReplaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

} // namespace brisvane
