// The writer puts archive members on disk one at a time, each kept inside the
// extraction root; the format walkers feed it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brisvane::extract {

struct Following;

// A readable stream of one member's data. Destroying it closes it.
class Stream {
public:
  virtual ~Stream() = default;
  // Fills the front of `buffer`: the count of bytes read, 0 at the end of the
  // data, or the failure of the read.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
};

// Opens a member's data: a stream owned by the caller, or the failure.
using Opener = std::function<Result<std::unique_ptr<Stream>>()>;

// Which archive formats the tar walker reads through a decompressor first.
enum class Compression { None, Gzip };

// One archive member as a walker hands it to the writer.
struct entry {
  std::string name;  // as stored: any separators, possibly absolute or with "."/".."
  uint32_t mode = 0; // permission bits as the reader reports them; only 0111 counts
  bool dir = false;
  std::string link;         // a symbolic link's target as stored; empty otherwise
  Opener open;              // opens the data on demand; may be empty
  Stream* reader = nullptr; // the data, owned by the walker; may be null
};

// At most this many bytes of a link target stored as member data are read.
inline constexpr size_t kMaxLinkTarget = 4096;

// Calls `open`, reads at most kMaxLinkTarget bytes of the data (the rest is
// dropped without a word), and closes the stream. Fails with the opener's or
// the stream's failure.
Result<std::string> readAll(const Opener& open);

// The state of one extraction into `root`; made by Archive, used by one walker.
class writer {
public:
  writer(Context context, const std::filesystem::path& root);

  // Puts one member on disk below the root: a folder (0755; one that names the
  // root itself is skipped), a relative symbolic link that leads strictly
  // inside the root through the links already on disk, or a regular file
  // (created 0755 when any execute bit is set, else 0644, both before the
  // umask; an existing file is truncated and keeps its permissions). A symbolic
  // link already at the member's path is replaced, never followed. Fails with
  // the context's error once it is cancelled (nothing is written), with a
  // refusal wrapping ErrOutside, with "<name>: <cause>" when the data fail
  // while being copied, or with the system's failure naming the path.
  Error write(const entry& member);

  // Checks the whole tree below the root once the last member is written:
  // links made early may lead out through links or folders made later.
  // Success when every symbolic link, followed through the tree as it now
  // stands, leads strictly inside the root; otherwise the refusal "<ErrOutside>:
  // link <quoted path below the root> -> <quoted target>" of the first that does
  // not, the context's error once it is cancelled, or the system's failure.
  // The caller discards the root after a failure.
  Error finish();

  // The walkers: each reads the archive at `archive` member by member in
  // archive order and writes each member. Success at the archive's end;
  // otherwise the reader's failure or the first failure of write, unchanged.
  Error zip(const std::filesystem::path& archive);
  // With `following`, the file is still being written (see Archive).
  Error tar(const std::filesystem::path& archive, Compression compression,
            const Following* following = nullptr);
  Error sevenZip(const std::filesystem::path& archive);
  // Also fails with "<name> is encrypted" at a member whose data are encrypted.
  Error rar(const std::filesystem::path& archive);

private:
  Error writeDirectory(const std::string& path);
  Error writeLink(const entry& member, const std::string& path);
  Error writeFile(const entry& member, const std::string& path);
  Error copy(Stream& data, int fd, const entry& member, const std::string& path);

  Context context_;
  std::string root_;
  std::vector<char> buffer_; // the one copy buffer, allocated at the first file
};

} // namespace brisvane::extract
