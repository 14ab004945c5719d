#include "steam/address.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/quote.h"

namespace brisvane::steam {

namespace {

bool validScheme(std::string_view scheme) {
  return !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
         std::all_of(scheme.begin(), scheme.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
         });
}

std::string defaultPort(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? "443" : "80";
}

Error malformed(std::string_view url, std::string_view reason) {
  return Error(fmt::format("could not form a request for {}: {}", Quote(url), reason));
}

} // namespace

std::string Address::HostHeader() const {
  const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return Port == defaultPort(Scheme) ? host : host + ":" + Port;
}

Result<Address> ParseAddress(std::string_view url) {
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; })) {
    return Fail(malformed(url, "it holds a space or control character"));
  }
  Address address;
  std::string_view rest = url;
  if (const size_t colon = rest.find("://");
      colon != std::string_view::npos && validScheme(rest.substr(0, colon))) {
    address.Scheme = rest.substr(0, colon);
    std::transform(address.Scheme.begin(), address.Scheme.end(), address.Scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest.remove_prefix(colon + 3);
  } else {
    // No authority to split off: all of it is a path.
    address.Target = rest.empty() ? "/" : std::string(rest);
    address.Port = defaultPort("");
    return address;
  }
  const size_t pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view target = pathStart == std::string_view::npos ? "" : rest.substr(pathStart);
  target = target.substr(0, target.find('#'));
  address.Target = target.empty() || target[0] != '/' ? "/" + std::string(target) : target;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(malformed(url, "missing ] in host"));
    address.Host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return Fail(malformed(url, fmt::format("invalid port {} after host", Quote(after))));
    }
    port = after.empty() ? after : after.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    address.Host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  const bool numeric = std::all_of(
      port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  if (!numeric || port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535)) {
    return Fail(malformed(url, fmt::format("invalid port {} after host", Quote(port))));
  }
  address.Port = port.empty() ? defaultPort(address.Scheme) : std::string(port);
  return address;
}

} // namespace brisvane::steam
