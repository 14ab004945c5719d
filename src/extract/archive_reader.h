// The one place that talks to libarchive: opens an archive file for exactly
// one format and yields member headers and data, with libarchive's failures
// turned into errors.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "extract/writer.h"

struct archive;

namespace brisvane::extract {

enum class Format { Zip, Tar, TarGz, SevenZip, Rar };

// What a walker needs to know of one member header.
struct Header {
  std::string name;
  uint32_t mode = 0;     // permission bits
  uint32_t fileType = 0; // S_IFREG, S_IFDIR, S_IFLNK, ... (0 for a tar hard link without data)
  std::string symlink;   // a symbolic link's target when the header carries it
  std::optional<std::string> hardlink; // the member a tar hard link names
  bool encrypted = false;              // the member's data are encrypted
};

// An archive open for reading, positioned at one member at a time. It is also
// the stream of the current member's data. Not copyable; closes the archive
// and the file when destroyed.
class ArchiveReader final : public Stream {
public:
  // Opens the file at `path` and starts the reader of `format` alone on it
  // (never all formats: their code is attack surface we do not need). For
  // Format::TarGz the file must start with a gzip header ("gzip: invalid
  // header" otherwise). Fails with the system's error when the file cannot be
  // opened, or with the reader's own.
  static Result<std::unique_ptr<ArchiveReader>> Open(const std::filesystem::path& path,
                                                     Format format);
  ~ArchiveReader() override;
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next member's header, or none at the end of the archive; fails with
  // the reader's error.
  Result<std::optional<Header>> Next();

  // Reads the current member's data; every failure is reported, a checksum
  // mismatch and undecryptable data included.
  Result<size_t> Read(std::span<char> buffer) override;

  // The current member's data as a stream that does not own this reader.
  std::unique_ptr<Stream> Data();

private:
  class Utf8Names;
  ArchiveReader();
  Error failure() const;

  std::unique_ptr<Utf8Names> names_;
  std::set<std::string> encrypted_; // RAR 5 members libarchive does not flag (rar5_headers.h)
  archive* archive_ = nullptr;
  int fd_ = -1;
};

} // namespace brisvane::extract
