#pragma once
// A relay URL (ws:// or wss://) taken apart into what the connection needs: where to
// connect, the names for TLS and the Host header, and the resource of the upgrade request.

#include <string>

namespace tavix::tunnel {

struct RelayTarget {
  bool secure = false;
  std::string host;         // for resolution, SNI and certificate checks (no brackets)
  std::string port;         // decimal
  std::string host_header;  // host, bracketed when IPv6, with ":port" when not the scheme's default
  std::string resource;     // path ("/" when empty) and "?query" when there is a query
};

// Parses `url`; throws RelayError{"InvalidURI", ...} (the URL shown without user
// information) when it is no ws/wss URL with a host and a valid port.
RelayTarget parse_relay_url(const std::string& url);

}  // namespace tavix::tunnel
