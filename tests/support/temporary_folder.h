// Test support: a fresh folder under /tmp for one test.
#pragma once

#include <filesystem>
#include <string_view>

namespace brisvane::testing {

// Makes "/tmp/<prefix>-XXXXXX"; removes it with everything in it when
// destroyed, first giving the owner back every permission a test took away.
// Throws std::runtime_error when the folder cannot be made.
class TemporaryFolder {
public:
  explicit TemporaryFolder(std::string_view prefix = "brisvane-test");
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

private:
  std::filesystem::path path_;
};

} // namespace brisvane::testing
