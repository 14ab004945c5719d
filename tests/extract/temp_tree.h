// Test support: a fresh temporary tree with an extraction root in it, and
// descriptions of what lies on disk.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace brisvane::extract {

// "file <mode> <content>" (long content as its size and hash), "dir <mode>"
// or "link -> <target>" for every path below `folder`, relative to it; links
// are described, never followed.
std::map<std::string, std::string> Describe(const std::filesystem::path& folder);

// A file's content as Describe writes it.
std::string Content(const std::string& bytes);

// The bytes of the fixture game's "game/data/level.dat".
std::string LevelData();

// Where the build put the fixture archives.
std::filesystem::path Fixture(const std::string& name);

// An archive of libarchive's own test corpus, kept beside the project (never
// copied into it); the file may be missing where the corpus is.
std::filesystem::path Corpus(const std::string& name);

// A fresh folder under /tmp holding the empty extraction root "root" and a
// file "outside/victim"; removed with everything in it when destroyed. The
// umask is 022 while it lives.
class TempTree {
public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Everything in the tree except what lies below the root.
  std::map<std::string, std::string> Outside() const;

  std::filesystem::path base;
  std::filesystem::path root;
};

} // namespace brisvane::extract
