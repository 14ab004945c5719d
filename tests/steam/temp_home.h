// Test helper: a fresh folder as $HOME for one test, with the old $HOME put
// back and the folder removed after.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_environment.h"
#include "support/temporary_folder.h"

namespace brisvane::steam::testing {

class TempHome : public ::testing::Test {
protected:
  void SetUp() override { environment_.Set("HOME", home_.string()); }

  // Writes `text` to `path`, making its folders.
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

private:
  brisvane::testing::TemporaryFolder folder_{"steam-home"};
  brisvane::testing::ScopedEnvironment environment_;

protected:
  std::filesystem::path home_ = folder_.Path();
};

} // namespace brisvane::steam::testing
