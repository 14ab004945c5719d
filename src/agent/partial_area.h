// Where unfinished downloads wait: the partial area, a folder directly in the
// install root, with one folder per job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace brisvane::agent {

// The partial area of the install root: every job's unfinished download,
// in a folder directly in the root.
std::filesystem::path PartialArea(const std::filesystem::path& installRoot);
// The download file in a job's folder of the partial area.
std::filesystem::path PartialDownload(const std::filesystem::path& partialDir);
// The bytes that unfinished downloads hold in the partial area of
// `installRoot`; 0 when it has none. Fails with the system's error when the
// area cannot be read.
Result<std::uint64_t> UnfinishedDownloadBytes(const std::filesystem::path& installRoot);
// The job's own folder in the partial area. Fails with "the server sent an
// install id that cannot name a folder: <quoted id>" for an id that is not
// one plain path component.
Result<std::filesystem::path> PartialDir(const std::filesystem::path& installRoot,
                                         const std::string& installId);
// Whether a cleaned absolute path is the partial area or lies inside it,
// under any spelling that names it: letter case aside (install roots on
// case-folding file systems), or a folder that is the very same one on disk.
bool InPartialArea(const std::filesystem::path& installRoot, const std::filesystem::path& path);

} // namespace brisvane::agent
