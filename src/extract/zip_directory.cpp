#include "extract/zip_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brisvane::extract {

namespace {

constexpr uint8_t kUnix = 3;
constexpr uint8_t kMacOs = 19;
constexpr uint32_t kDosDirectory = 0x10;

// Record sizes without their variable parts.
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kEnd64Size = 56;
constexpr size_t kRecordSize = 46;
// libarchive looks for the end record in the file's last 16 KiB only; a
// directory it does not find it does not use, and neither do we.
constexpr size_t kTail = size_t{16} * 1024;
constexpr uint64_t kMaxEnd64Size = 16384;
constexpr size_t kReadSize = size_t{64} * 1024;
// A 32-bit field with this value is held in the ZIP64 extra field.
constexpr uint64_t kInZip64 = 0xffffffff;
constexpr uint16_t kZip64Extra = 0x0001;

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) { return uint32_t{le16(p)} | uint32_t{le16(p + 2)} << 16; }
uint64_t le64(const unsigned char* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }

bool readAt(int fd, unsigned char* to, size_t count, uint64_t offset) {
  while (count > 0) {
    const ssize_t got = ::pread(fd, to, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    count -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Reads a region of the file from front to back through one buffer, which
// never grows past what one record needs.
class Window {
public:
  Window(int fd, uint64_t position, uint64_t end) : fd_(fd), position_(position), end_(end) {}

  // The next `count` bytes, valid until the next call; null past the end of
  // the region or when the file cannot be read.
  const unsigned char* Take(size_t count) {
    if (position_ > end_ || count > end_ - position_) return nullptr;
    if (position_ < start_ || position_ + count > start_ + filled_) {
      const size_t size =
          static_cast<size_t>(std::min<uint64_t>(std::max(count, kReadSize), end_ - position_));
      if (buffer_.size() < size) buffer_.resize(size);
      if (!readAt(fd_, buffer_.data(), size, position_)) return nullptr;
      start_ = position_;
      filled_ = size;
    }
    const unsigned char* bytes = buffer_.data() + (position_ - start_);
    position_ += count;
    return bytes;
  }

private:
  int fd_;
  uint64_t position_;
  uint64_t end_;
  uint64_t start_ = 0;
  size_t filled_ = 0;
  std::vector<unsigned char> buffer_;
};

// Where the records lie, and what libarchive adds to each local header offset
// for bytes put in front of the archive (a self-extractor's stub).
struct Location {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t correction = 0;
};

// The ZIP64 end record named by the locator at `locator`, checked as
// libarchive checks it.
std::optional<Location> locate64(int fd, uint64_t fileSize, const unsigned char* locator,
                                 uint64_t endAt) {
  if (le32(locator + 4) != 0 || le32(locator + 16) != 1) return std::nullopt;
  const uint64_t at = le64(locator + 8);
  if (at > fileSize || fileSize - at < kEnd64Size) return std::nullopt;
  unsigned char end[kEnd64Size];
  if (!readAt(fd, end, sizeof end, at)) return std::nullopt;
  const uint64_t size = le64(end + 4);
  if (size > kMaxEnd64Size || size + 12 < kEnd64Size || size + 12 > fileSize - at)
    return std::nullopt;
  if (le32(end + 16) != 0 || le32(end + 20) != 0 || le64(end + 24) != le64(end + 32))
    return std::nullopt;
  const uint64_t start = le64(end + 48);
  if (start > endAt) return std::nullopt;
  return Location{start, endAt, 0};
}

std::optional<Location> locate(int fd, uint64_t fileSize) {
  if (fileSize < kEndSize) return std::nullopt;
  const size_t tail = static_cast<size_t>(std::min<uint64_t>(kTail, fileSize));
  const uint64_t base = fileSize - tail;
  std::vector<unsigned char> bytes(tail);
  if (!readAt(fd, bytes.data(), tail, base)) return std::nullopt;
  // The last end record counts: an archive stored inside may carry its own.
  for (size_t i = tail - kEndSize + 1; i-- > 0;) {
    const unsigned char* end = bytes.data() + i;
    if (std::memcmp(end, "PK\5\6", 4) != 0) continue;
    const uint64_t at = base + i;
    std::optional<Location> found;
    const uint32_t size = le32(end + 12);
    const uint32_t offset = le32(end + 16);
    if (le16(end + 4) == 0 && le16(end + 6) == 0 && le16(end + 8) == le16(end + 10) &&
        uint64_t{offset} + size <= at) {
      found = Location{at - size, at, at - size - offset};
    }
    if (i >= kLocatorSize && std::memcmp(end - kLocatorSize, "PK\6\7", 4) == 0) {
      if (std::optional<Location> zip64 = locate64(fd, fileSize, end - kLocatorSize, at)) {
        found = zip64;
      }
    }
    return found;
  }
  return std::nullopt;
}

// The local header offset that a ZIP64 extra field holds: after the sizes
// that are held there too.
std::optional<uint64_t> zip64Offset(const unsigned char* extra, size_t size, bool uncompressed,
                                    bool compressed) {
  while (size >= 4) {
    const uint16_t id = le16(extra);
    const uint16_t length = le16(extra + 2);
    extra += 4;
    size -= 4;
    if (length > size) return std::nullopt;
    if (id == kZip64Extra) {
      const size_t skip = (uncompressed ? 8 : 0) + (compressed ? 8 : 0);
      if (length < skip + 8) return std::nullopt;
      return le64(extra + skip);
    }
    extra += length;
    size -= length;
  }
  return std::nullopt;
}

// libarchive turns a Windows name's backslashes into slashes and gives a
// folder a trailing slash; neither may keep a record from its member.
uint64_t nameHash(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\'))
    name.remove_suffix(1);
  uint64_t hash = 14695981039346656037u; // FNV-1a
  for (char c : name) {
    hash = (hash ^ static_cast<unsigned char>(c == '\\' ? '/' : c)) * 1099511628211u;
  }
  return hash;
}

} // namespace

ZipKind KindOf(uint8_t creator, uint32_t external) {
  const uint32_t unixMode = external >> 16;
  if ((creator == kUnix || creator == kMacOs) && unixMode != 0) {
    const uint32_t type = unixMode & S_IFMT;
    return {type == S_IFDIR || type == S_IFLNK ? type : uint32_t{S_IFREG}, unixMode & 07777};
  }
  if ((external & kDosDirectory) != 0) return {S_IFDIR, 0755};
  return {S_IFREG, 0644};
}

ZipDirectory ZipDirectory::Read(int fd) {
  ZipDirectory directory;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0)
    return directory;
  const std::optional<Location> location = locate(fd, static_cast<uint64_t>(status.st_size));
  if (!location) return directory;
  Window window(fd, location->start, location->end);
  for (;;) {
    const unsigned char* fixed = window.Take(kRecordSize);
    if (fixed == nullptr || std::memcmp(fixed, "PK\1\2", 4) != 0) break;
    Record record;
    record.creator = fixed[5];
    record.external = le32(fixed + 38);
    record.offset = le32(fixed + 42) + location->correction;
    const bool compressedInZip64 = le32(fixed + 20) == kInZip64;
    const bool uncompressedInZip64 = le32(fixed + 24) == kInZip64;
    const size_t nameSize = le16(fixed + 28);
    const size_t extraSize = le16(fixed + 30);
    const size_t commentSize = le16(fixed + 32);
    const unsigned char* variable = window.Take(nameSize + extraSize);
    if (variable == nullptr) break;
    record.nameHash = nameHash({reinterpret_cast<const char*>(variable), nameSize});
    if (record.offset == kInZip64) {
      record.offset =
          zip64Offset(variable + nameSize, extraSize, uncompressedInZip64, compressedInZip64)
              .value_or(record.offset);
    }
    if (commentSize > 0 && window.Take(commentSize) == nullptr) break;
    directory.records_.push_back(record);
  }
  // libarchive keeps its members in a tree by offset, which refuses a second
  // member at an offset it already holds.
  std::stable_sort(directory.records_.begin(), directory.records_.end(),
                   [](const Record& a, const Record& b) { return a.offset < b.offset; });
  directory.records_.erase(
      std::unique(directory.records_.begin(), directory.records_.end(),
                  [](const Record& a, const Record& b) { return a.offset == b.offset; }),
      directory.records_.end());
  return directory;
}

std::optional<ZipKind> ZipDirectory::Next(std::string_view name) {
  if (next_ >= records_.size()) return std::nullopt;
  const Record& record = records_[next_++];
  if (record.nameHash != nameHash(name)) return std::nullopt;
  return KindOf(record.creator, record.external);
}

} // namespace brisvane::extract
