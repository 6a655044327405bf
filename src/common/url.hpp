#pragma once
// URLs taken apart one way for the whole program: the strict split a client connects by
// (scheme and host lower-cased, the scheme's default port, the Host header with IPv6
// brackets), the lenient scheme-and-host split of the 1C URL check, and URLs shown
// without their user information.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavix::common {

// The text is no absolute URI; what() is the parser's reason.
class UrlSyntaxError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An absolute URL split for a connection (see split_url).
struct UrlParts {
  std::string scheme;         // lower-cased
  std::string host;           // lower-cased, percent-decoded, IPv6 without brackets; "" when none
  std::uint16_t port = 0;     // the URL's port, else the scheme's default (0 when it has none)
  bool port_invalid = false;  // a port is written but is 0 or above 65535; `port` is then the default
  std::string host_and_port;  // host, bracketed when IPv6, ":" and the port always
  std::string host_header;    // host, bracketed when IPv6, ":port" only when not the default
  std::string path;           // as written (percent-encoded), "/" when empty
  std::optional<std::string> query;  // as written, without "?"; "" after a bare "?"
  std::optional<std::string> user;   // percent-decoded, when the URL has user information
  std::string password;              // percent-decoded, "" when none
};

// Splits an absolute URL (RFC 3986). The default ports: 80 for http and ws, 443 for
// https and wss. Throws UrlSyntaxError when `url` is no absolute URI.
UrlParts split_url(std::string_view url);

// The scheme and host of a URL as Python's urllib splits it, both lower-cased and "" when
// absent: the scheme is what precedes the first ":" when that is a valid scheme name;
// the host comes from a "//" authority without user information, port and IPv6 brackets.
// Never fails.
struct SchemeAndHost {
  std::string scheme;
  std::string host;
};
SchemeAndHost split_scheme_and_host(std::string_view url);

// `url` with the "user:password@" of its "scheme://" authority removed; any other text
// comes back unchanged.
std::string url_without_userinfo(std::string_view url);

}  // namespace tavix::common
