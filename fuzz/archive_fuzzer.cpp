// Feeds arbitrary bytes, as an archive of one format, through the walkers and
// the writer into a fresh root, and stops with a finding when anything lands
// outside the root, a link in a tree unpacked without error leads out, or a
// special bit or file type reaches the disk. tar and tar.gz go through a
// second time as a file that grows while it is read, as a download writes
// it (in steps the input's first byte chooses), which must end as the whole
// file did. The format comes from $BRISVANE_FUZZ_FORMAT ("zip", "tar",
// "tar.gz", "7z" or "rar"; "zip" when unset).
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "extract/extraction.h"
#include "extract/paths.h"
#include "feeder.h"

namespace {

namespace fs = std::filesystem;
using brisvane::extract::Within;

brisvane::extract::Format format = brisvane::extract::Format::Zip;
fs::path base;    // everything the fuzzer touches is below this
fs::path root;    // the extraction root, two folders down, so escapes land in base
fs::path archive; // the input as a file
const std::string kVictim = "victim";

[[noreturn]] void finding(const std::string& what, const fs::path& path) {
  std::fprintf(stderr, "FINDING: %s: %s\n", what.c_str(), path.c_str());
  std::abort();
}

// Only the root's own tree may change; the archive, the victim and the
// folders leading to the root stay as they were.
void checkOutside() {
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(base)) {
    const fs::path& path = item.path();
    if (path == root || Within(root.string(), path.string())) continue;
    if (path == archive || path == base / "a" || path == base / "a" / "b") continue;
    if (path == base / "victim") {
      std::ifstream in(path);
      std::string text;
      std::getline(in, text);
      if (text != kVictim || fs::is_symlink(fs::symlink_status(path)))
        finding("victim changed", path);
      continue;
    }
    finding("written outside the root", path);
  }
}

// The kernel's own resolution of a link, wherever it can be followed to the
// end, must land strictly inside the root. Checked after a successful
// extraction only: after a refusal the caller discards the root.
void checkLink(const fs::path& link) {
  char resolved[PATH_MAX];
  if (::realpath(link.c_str(), resolved) == nullptr) return; // dangling, or a loop
  if (!Within(fs::canonical(root).string(), resolved)) {
    finding("link leads out of the root", link);
  }
}

void checkInside(bool extracted) {
  std::error_code code;
  for (auto item = fs::recursive_directory_iterator(root, code);
       item != fs::recursive_directory_iterator(); item.increment(code)) {
    if (code) finding("cannot walk the root", root);
    struct stat status {};
    if (::lstat(item->path().c_str(), &status) != 0) finding("cannot look at", item->path());
    if ((status.st_mode & 07000) != 0) finding("set-id or sticky bit", item->path());
    if (S_ISLNK(status.st_mode)) {
      if (extracted) checkLink(item->path());
    } else if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
      finding("special file", item->path());
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* chosen = std::getenv("BRISVANE_FUZZ_FORMAT")) {
    const auto named = brisvane::extract::FormatNamed(chosen);
    if (!named) {
      std::fprintf(stderr, "%s\n", named.error().Message().c_str());
      std::abort();
    }
    format = *named;
  }
  char pattern[] = "/tmp/archive-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  base = pattern;
  root = base / "a" / "b" / "root";
  archive = base / "archive";
  fs::create_directories(root);
  std::ofstream(base / "victim") << kVictim << "\n";
  // A finding ends the process; the temporary tree stays for a look.
  std::atexit([] { fs::remove_all(base); });
  return 0;
}

void freshRoot() {
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  freshRoot();
  // Whether it fails does not matter, only where the members went.
  const brisvane::Error error =
      brisvane::extract::Archive(brisvane::Context::Background(), archive, format, root);
  checkOutside();
  checkInside(!error);
  if (!brisvane::extract::ReadsAsItDownloads(format)) return 0;

  freshRoot();
  const size_t step = size == 0 ? 1 : 1 + static_cast<size_t>(data[0]) * 61;
  brisvane::extract::Feeder feeder(bytes, archive, step);
  const brisvane::extract::Following following = feeder.Follow();
  const brisvane::Error growing = brisvane::extract::Archive(
      brisvane::Context::Background(), archive, format, root, nullptr, &following);
  checkOutside();
  checkInside(!growing);
  if (growing.Message() != error.Message()) finding("the growing file ends otherwise", archive);
  return 0;
}
