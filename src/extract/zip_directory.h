// A ZIP archive's central directory, read by the program itself: libarchive
// takes a member's Unix mode only from archives made on Unix, so members made
// on macOS lose their execute bits and links, and those made on Windows their
// folders. The directory's external attributes give them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brisvane::extract {

// A member's kind and permission bits as its attributes give them.
struct ZipKind {
  uint32_t fileType = 0; // S_IFREG, S_IFDIR or S_IFLNK
  uint32_t mode = 0;     // permission bits
};

// The kind of a member made on the system `creator` (the high byte of
// "version made by") with the external attributes `external`. Unix (3) and
// macOS (19) keep a Unix mode in the high 16 bits: when those are not zero,
// they give the permission bits and the type (a link is 0120000; a folder
// 0040000; any other type is a regular file). Otherwise the low bits are
// MS-DOS attributes: the directory attribute (0x10) makes a folder (0755),
// anything else is a regular file without execute bits (0644). A name that
// ends in "/" is a folder whatever this says; that is the walker's rule.
ZipKind KindOf(uint8_t creator, uint32_t external);

// The central directory's records in the order in which libarchive's seeking
// ZIP reader yields its members: by the offset of their local headers, a
// record whose offset an earlier one already has left out. Matched to
// libarchive's members one at a time. Holds a few bytes per record, never
// the names.
class ZipDirectory {
public:
  // Reads the central directory of the ZIP file open at `fd` (not owned),
  // found as libarchive finds it: by the last end record in the file's final
  // 16 KiB, or the ZIP64 end record it points to. Never fails: a directory
  // that cannot be found, or a record that cannot be read whole, ends the
  // list there, and libarchive's view of the members past it stands.
  static ZipDirectory Read(int fd);

  // The kind of libarchive's next member, named `name`, when the next record
  // bears the same name (backslashes taken as "/", trailing "/" ignored);
  // none when it does not or no record is left. Moves on by one record.
  std::optional<ZipKind> Next(std::string_view name);

private:
  struct Record {
    uint64_t offset = 0;   // of the local header, as libarchive sorts by it
    uint64_t nameHash = 0; // of the name as Next compares it
    uint32_t external = 0;
    uint8_t creator = 0;
  };

  std::vector<Record> records_;
  size_t next_ = 0;
};

} // namespace brisvane::extract
