// The format walkers: each reads one archive format member by member and
// hands every member to a writer.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "extract/archive_input.h"
#include "extract/entry.h"
#include "extract/writer.h"

namespace brisvane::extract {

// Each reads the archive at `archive` member by member in archive order and
// writes each member with `out`. Success at the archive's end; otherwise the
// reader's failure or the first failure of write, unchanged.
Error WalkZip(Writer& out, const std::filesystem::path& archive);
// With `following`, the file is still being written (see Archive).
Error WalkTar(Writer& out, const std::filesystem::path& archive, Compression compression,
              const Following* following = nullptr);
Error WalkSevenZip(Writer& out, const std::filesystem::path& archive);
// Also fails with "<name> is encrypted" at a member whose data are encrypted.
Error WalkRar(Writer& out, const std::filesystem::path& archive);

} // namespace brisvane::extract
