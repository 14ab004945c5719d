// The format walkers: each turns its archive into entries for write. They
// decide each member's kind, link target and data source; every check that
// keeps a member inside the root is write's.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/path.h"
#include "extract/archive_reader.h"
#include "extract/paths.h"
#include "extract/writer.h"

namespace brisvane::extract {

namespace {

// A link target that the reader has already taken from the member's data.
class TextStream final : public Stream {
public:
  explicit TextStream(std::string_view text) : rest_(text) {}
  Result<size_t> Read(std::span<char> buffer) override {
    const size_t count = std::min(buffer.size(), rest_.size());
    std::memcpy(buffer.data(), rest_.data(), count);
    rest_.remove_prefix(count);
    return count;
  }

private:
  std::string_view rest_;
};

// The name and permission bits every walker takes from the header.
entry memberOf(const Header& header) {
  entry member;
  member.name = header.name;
  member.mode = header.mode;
  return member;
}

enum class DirectoryWhen { FlagOnly, FlagOrTrailingSlash };

// ZIP and 7z store a link's target as the member's data; libarchive reads it
// into the header itself, and readAll keeps its first 4096 bytes.
Error walkByMember(writer& out, const std::filesystem::path& path, Format format,
                   DirectoryWhen directoryWhen) {
  TRY_ASSIGN(const std::unique_ptr<ArchiveReader> reader, ArchiveReader::Open(path, format));
  for (;;) {
    TRY_ASSIGN(const std::optional<Header> header, reader->Next());
    if (!header) return Error();
    entry member = memberOf(*header);
    member.dir =
        header->fileType == S_IFDIR ||
        (directoryWhen == DirectoryWhen::FlagOrTrailingSlash && member.name.ends_with('/'));
    if (header->fileType == S_IFLNK) {
      TRY_ASSIGN(member.link, readAll([&]() -> Result<std::unique_ptr<Stream>> {
                   return std::make_unique<TextStream>(header->symlink);
                 }));
    }
    member.open = [&reader]() -> Result<std::unique_ptr<Stream>> { return reader->Data(); };
    TRY(out.write(member));
  }
}

// A hard link becomes a symbolic link from the member's folder to the member
// it names, both taken from the archive's root: 'game/bin/run' linked to
// 'game/lib/run' gives '../lib/run'. The target must pass the rule of member
// names: one with a ".." segment is refused rather than silently re-rooted.
Result<std::string> hardLinkTarget(const std::string& name, const std::string& target) {
  const Result<std::filesystem::path> member = Target("/", target);
  if (!member) return Fail(LinkOutside(name, target));
  return *RelativePath(ParentPath("/" + name), member->string());
}

} // namespace

Error writer::zip(const std::filesystem::path& archive) {
  return walkByMember(*this, archive, Format::Zip, DirectoryWhen::FlagOrTrailingSlash);
}

Error writer::sevenZip(const std::filesystem::path& archive) {
  return walkByMember(*this, archive, Format::SevenZip, DirectoryWhen::FlagOnly);
}

Error writer::tar(const std::filesystem::path& archive, Compression compression) {
  TRY_ASSIGN(
      const std::unique_ptr<ArchiveReader> reader,
      ArchiveReader::Open(archive, compression == Compression::Gzip ? Format::TarGz : Format::Tar));
  for (;;) {
    TRY_ASSIGN(const std::optional<Header> header, reader->Next());
    if (!header) return Error();
    entry member = memberOf(*header);
    // A hard link without data reports file type 0, so it is asked first.
    if (header->hardlink) {
      TRY_ASSIGN(member.link, hardLinkTarget(header->name, *header->hardlink));
    } else if (header->fileType == S_IFREG) {
      member.reader = reader.get();
    } else if (header->fileType == S_IFLNK) {
      member.link = header->symlink;
    } else if (header->fileType == S_IFDIR) {
      member.dir = true;
    } else {
      continue; // devices, FIFOs, sockets: nothing a game needs
    }
    TRY(write(member));
  }
}

Error writer::rar(const std::filesystem::path& archive) {
  TRY_ASSIGN(const std::unique_ptr<ArchiveReader> reader,
             ArchiveReader::Open(archive, Format::Rar));
  for (;;) {
    TRY_ASSIGN(const std::optional<Header> header, reader->Next());
    if (!header) return Error();
    if (header->encrypted) return Error(fmt::format("{} is encrypted", header->name));
    entry member = memberOf(*header);
    member.dir = header->fileType == S_IFDIR;
    if (!header->symlink.empty()) {
      member.link = header->symlink;
    } else {
      member.reader = reader.get();
    }
    TRY(write(member));
  }
}

} // namespace brisvane::extract
