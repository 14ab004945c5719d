// Which TCP sockets listen on this machine, read from the kernel's tables, so
// that the status command can tell when Steam's debugger is open to the
// network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::steam {

// SteamOS 3.7 and later forward this port, on every address, to Steam's
// debugger while debugging is on.
inline constexpr uint16_t kSteamOsForwardPort = 8081;

// One listening TCP socket.
struct Listener {
  std::string Address; // as inet_ntop writes it: "0.0.0.0", "::", "192.168.1.20"
  uint16_t Port = 0;
  bool Loopback = false; // 127.0.0.0/8, ::1, or ::ffff:127.x.y.z
  bool operator==(const Listener&) const = default;
};

enum class AddressFamily { V4, V6 };

// The sockets in the listening state in one of the kernel's tables: the text
// of /proc/net/tcp for V4, of /proc/net/tcp6 for V6, in the table's order.
// Rows in other states, the header and rows that do not parse are passed
// over. Never fails.
std::vector<Listener> ParseListeners(std::string_view table, AddressFamily family);

// The listening sockets of this process's network namespace: the tables "tcp"
// and "tcp6" under `procNet`. A table that cannot be read (IPv6 switched off)
// adds nothing. Never fails.
std::vector<Listener> TcpListeners(const std::filesystem::path& procNet = "/proc/net");

} // namespace brisvane::steam
