#include "steam/listeners.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace brisvane::steam {

namespace {

constexpr std::string_view kListenState = "0A";

template <typename Number> std::optional<Number> hexNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints the address as 32-bit words in the host's byte order, so
// copying each word back into memory as it is restores the address's bytes.
std::optional<Listener> parseLocal(std::string_view local, AddressFamily family) {
  const size_t colon = local.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = local.substr(0, colon);
  const size_t words = family == AddressFamily::V4 ? 1 : 4;
  if (hex.size() != words * 8) return std::nullopt;
  const std::optional<uint16_t> port = hexNumber<uint16_t>(local.substr(colon + 1));
  if (!port) return std::nullopt;

  std::array<unsigned char, 16> bytes{};
  for (size_t i = 0; i < words; ++i) {
    const std::optional<uint32_t> word = hexNumber<uint32_t>(hex.substr(i * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(bytes.data() + i * 4, &*word, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  const int af = family == AddressFamily::V4 ? AF_INET : AF_INET6;
  if (::inet_ntop(af, bytes.data(), text, sizeof text) == nullptr) return std::nullopt;

  bool loopback = false;
  if (family == AddressFamily::V4) {
    loopback = bytes[0] == 127;
  } else {
    constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
    constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool mapped = std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
    loopback = bytes == kLoopback6 || (mapped && bytes[12] == 127);
  }
  return Listener{text, *port, loopback};
}

} // namespace

std::vector<Listener> ParseListeners(std::string_view table, AddressFamily family) {
  std::vector<Listener> listeners;
  std::istringstream lines{std::string(table)};
  for (std::string line; std::getline(lines, line);) {
    // "sl local_address rem_address st ...": the state is the fourth field.
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state) || state != kListenState) continue;
    if (std::optional<Listener> listener = parseLocal(local, family)) {
      listeners.push_back(std::move(*listener));
    }
  }
  return listeners;
}

std::vector<Listener> TcpListeners(const std::filesystem::path& procNet) {
  std::vector<Listener> listeners;
  for (const auto& [name, family] :
       {std::pair{"tcp", AddressFamily::V4}, std::pair{"tcp6", AddressFamily::V6}}) {
    std::ifstream file(procNet / name, std::ios::binary);
    if (!file) continue;
    const std::string table{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<Listener> found = ParseListeners(table, family);
    listeners.insert(listeners.end(), std::make_move_iterator(found.begin()),
                     std::make_move_iterator(found.end()));
  }
  return listeners;
}

} // namespace brisvane::steam
