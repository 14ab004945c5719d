// Test helper: a fresh folder to stand for $HOME in one test, removed after.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temporary_folder.h"

namespace brisvane::steam::testing {

class TempHome : public ::testing::Test {
protected:
  // Writes `text` to `path`, making its folders.
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

private:
  brisvane::testing::TemporaryFolder folder_{"steam-home"};

protected:
  std::filesystem::path home_ = folder_.Path();
};

} // namespace brisvane::steam::testing
