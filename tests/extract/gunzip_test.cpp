#include "extract/gunzip.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "extract/archive.h"
#include "temp_tree.h"

namespace brisvane::extract {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ostringstream bytes;
  bytes << std::ifstream(path, std::ios::binary).rdbuf();
  return bytes.str();
}

// What gzip itself decompresses the fixture to.
std::string gunzipped(const std::string& fixture) {
  std::string out;
  FILE* pipe = ::popen(("gzip -dc < '" + Fixture(fixture).string() + "'").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  while (const size_t count = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, count);
  ::pclose(pipe);
  return out;
}

// The bytes of a text, at most `piece` at a time.
class Pieces final : public Stream {
public:
  Pieces(std::string bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  Result<size_t> Read(std::span<char> buffer) override {
    const size_t count = std::min({buffer.size(), piece_, bytes_.size() - at_});
    bytes_.copy(buffer.data(), count, at_);
    at_ += count;
    return count;
  }

private:
  std::string bytes_;
  size_t piece_;
  size_t at_ = 0;
};

TEST(Gunzip, ChecksEveryMemberAndReadsTheMembersAsOneStream) {
  const std::string game = slurp(Fixture("game.tar.gz"));
  const std::string two = slurp(Fixture("concatenated.tar.gz"));
  struct Case {
    const char* name;
    std::string bytes;
    std::string out;   // when it succeeds
    std::string error; // "" for success
  } cases[] = {
      {"one member", game, gunzipped("game.tar.gz"), ""},
      {"two members", two, gunzipped("concatenated.tar.gz"), ""},
      {"two members and tape padding", two + std::string(4096, '\0'),
       gunzipped("concatenated.tar.gz"), ""},
      {"something else after the last member", game + "not gzip", gunzipped("game.tar.gz"), ""},
      {"a damaged byte of stored data", slurp(Fixture("bad_crc.tar.gz")), "",
       "gzip: checksum mismatch"},
      {"a damaged length", slurp(Fixture("bad_size.tar.gz")), "", "gzip: checksum mismatch"},
      {"cut short", game.substr(0, game.size() / 2), "", "gzip: truncated input"},
      {"cut inside the trailer", game.substr(0, game.size() - 3), "", "gzip: truncated input"},
      {"no gzip at all", slurp(Fixture("game.tar")), "", "gzip: invalid header"},
      {"empty", "", "", "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{1}, size_t{7}, c.bytes.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      Pieces input(c.bytes, piece);
      auto gunzip = Gunzip::New(input);
      ASSERT_TRUE(gunzip);
      std::string out;
      Error error;
      char buffer[1000];
      for (;;) {
        const Result<size_t> count = (*gunzip)->Read(buffer);
        if (!count) {
          error = count.error();
          break;
        }
        if (*count == 0) break;
        out.append(buffer, *count);
      }
      EXPECT_EQ(error.Message(), c.error);
      EXPECT_EQ(Is(error, ErrChecksum), c.error == "gzip: checksum mismatch");
      if (c.error.empty()) {
        EXPECT_TRUE(out == c.out) << out.size() << " bytes, not " << c.out.size();
      }
    }
  }
}

} // namespace
} // namespace brisvane::extract
