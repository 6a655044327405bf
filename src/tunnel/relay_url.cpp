/*
 * Splits a relay URL and checks scheme, host and port in that order, so the first fault found is
 * the one reported.
 */
#include "tunnel/relay_url.hpp"

#include "common/url.hpp"
#include "tunnel/relay_connection.hpp"

namespace tavix::tunnel {

namespace {

// The message may be logged, so user information is stripped from the URL here, for all callers.
[[noreturn]] void throw_invalid_uri(const std::string& url, const std::string& why) {
  throw RelayError("InvalidURI", common::url_without_userinfo(url) + " isn't a valid URI: " + why);
}

}  // namespace

RelayTarget parse_relay_url(const std::string& url) {
  common::UrlParts u;
  try {
    u = common::split_url(url);
  } catch (const common::UrlSyntaxError& e) {
    throw_invalid_uri(url, e.what());
  }
  RelayTarget target;
  if (u.scheme == "wss") {
    target.secure = true;
  } else if (u.scheme != "ws") {
    throw_invalid_uri(url, "scheme isn't ws or wss");
  }
  if (u.host.empty()) throw_invalid_uri(url, "hostname isn't provided");
  if (u.port_invalid) throw_invalid_uri(url, "port isn't a valid number");
  target.host = u.host;
  target.port = std::to_string(u.port);
  target.host_header = u.host_header;
  target.resource = u.path;
  // An empty query is dropped together with its "?"; a query "a=1" on path "/p" gives "/p?a=1".
  if (u.query && !u.query->empty()) target.resource += "?" + *u.query;
  return target;
}

}  // namespace tavix::tunnel
