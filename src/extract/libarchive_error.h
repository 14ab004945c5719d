// libarchive's failures as errors: shared by the archive reader and the tar
// source, which both hold a libarchive reader.
#pragma once

#include "base/error.h"

struct archive;

namespace brisvane::extract {

// libarchive's error on `reader` as libarchive words it, a trailing newline
// trimmed. The failures that show the archive's bytes wrong wrap ErrDamaged:
// checksums that do not match ("ZIP bad CRC: ...", "7-Zip bad CRC: ...",
// RAR's "File CRC error", "Header CRC error" and "Checksum error: ..."),
// ZIP's "... data is wrong size ...", "Damaged ..." (a tar header's
// checksum among them), an archive that ends
// early ("Truncated ...", "Premature end ...", RAR 5's "I/O error when
// unstoring file"), and a failure without words, given as "the archive is
// damaged or truncated".
Error LibarchiveError(archive* reader);

} // namespace brisvane::extract
