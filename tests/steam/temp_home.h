// Test helper: a fresh folder as $HOME for one test, with the old $HOME put
// back and the folder removed after.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace brisvane::steam::testing {

class TempHome : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_ = home;
    char pattern[] = "/tmp/steam-home-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ignored;
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(home_, ignored);
  }

  // Writes `text` to `path`, making its folders.
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path home_;

private:
  std::optional<std::string> saved_;
};

} // namespace brisvane::steam::testing
