// What libarchive 3.6 does not tell of a RAR 5 archive: which members are
// encrypted. Its RAR 5 reader skips the encryption record and hands out the
// encrypted bytes as if they were the member's data.
#pragma once

#include <set>
#include <string>

namespace brisvane::extract {

// The names of the RAR 5 archive's members whose file header carries an
// encryption record, each also with its backslashes turned into slashes.
// Reads the file open at `fd` with pread, so that its offset stays where it
// is, one header at a time (memory stays flat however large the archive).
// Stops without a word at the first header that makes no sense, and at
// encrypted headers: the reader reports those itself. Empty for anything
// but a RAR 5 archive.
std::set<std::string> EncryptedRar5Members(int fd);

} // namespace brisvane::extract
