#include "tunnel/relay_url.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "common/http_errors.hpp"
#include "tunnel/relay_connection.hpp"

namespace tavix::tunnel {

namespace {

[[noreturn]] void throw_invalid_uri(const std::string& url, const std::string& why) {
  throw RelayError("InvalidURI", common::url_without_userinfo(url) + " isn't a valid URI: " + why);
}

}  // namespace

RelayTarget parse_relay_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw_invalid_uri(url, parsed.error().message());
  const auto& u = *parsed;
  RelayTarget target;
  auto scheme = u.scheme();
  std::string lower_scheme(scheme.begin(), scheme.end());
  std::transform(lower_scheme.begin(), lower_scheme.end(), lower_scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower_scheme == "wss") {
    target.secure = true;
  } else if (lower_scheme != "ws") {
    throw_invalid_uri(url, "scheme isn't ws or wss");
  }
  if (!u.has_authority() || u.encoded_host().empty()) throw_invalid_uri(url, "hostname isn't provided");

  bool ipv6 = u.host_type() == boost::urls::host_type::ipv6;
  target.host_is_ip = ipv6 || u.host_type() == boost::urls::host_type::ipv4;
  target.host = ipv6 ? std::string(u.host_address()) : std::string(u.host());
  std::transform(target.host.begin(), target.host.end(), target.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  std::string default_port = target.secure ? "443" : "80";
  target.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) throw_invalid_uri(url, "port isn't a valid number");
    target.port = std::to_string(u.port_number());
  }
  target.host_header = ipv6 ? "[" + target.host + "]" : target.host;
  if (target.port != default_port) target.host_header += ":" + target.port;

  target.resource = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query() && !u.encoded_query().empty()) target.resource += "?" + std::string(u.encoded_query());
  return target;
}

}  // namespace tavix::tunnel
