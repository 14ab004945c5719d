// libarchive's failures as errors: shared by the archive reader and the tar
// source, which both hold a libarchive reader.
#pragma once

#include "base/error.h"

struct archive;

namespace brisvane::extract {

// libarchive's error on `reader` as libarchive words it, a trailing newline
// trimmed; "the archive is damaged or truncated" when it gave none. The
// readers' checksum failures ("ZIP bad CRC: ...", "7-Zip bad CRC: ...",
// RAR's "File CRC error", "Header CRC error" and "Checksum error: ...")
// wrap ErrChecksum.
Error LibarchiveError(archive* reader);

} // namespace brisvane::extract
