// The parts of an http:// or ws:// address that a request needs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brisvane::steam {

struct Address {
  std::string Scheme; // lower case; empty when the address has none
  std::string Host;   // without the brackets of an IPv6 literal
  std::string Port;   // the default of the scheme when not written
  std::string Target; // path and query, "/" when empty
  // Host and port as the Host header writes them.
  std::string HostHeader() const;
};

// Splits "scheme://host[:port][/path]". Fails only when no request could be
// formed from the text at all: a control character or space in it, or a port
// that is not a number up to 65535. A missing scheme or host is not a
// failure here; the caller tells the user it cannot reach such an address.
Result<Address> ParseAddress(std::string_view url);

} // namespace brisvane::steam
