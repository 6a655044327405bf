/*
 * Takes URLs apart in two ways: a strict one that relies on the Boost.URL parser, and lenient ones
 * that search the text directly. The lenient functions share the helpers that cut out the
 * authority and find where its host begins. Results are copied into strings, so they outlive the
 * text passed in.
 */
#include "common/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>

namespace tavix::common {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The authority that starts `rest` (the text after "//"): up to the path, query or fragment.
std::string_view leading_authority(std::string_view rest) { return rest.substr(0, rest.find_first_of("/?#")); }

// Where the host part of an authority starts: after the last "@" (a password may hold one).
std::size_t host_start(std::string_view authority) {
  // For "u:p@ss@host" the last "@" is at 6, so the host starts at 7; 0 means there is no user
  // information.
  const auto at = authority.rfind('@');
  return at == std::string_view::npos ? 0 : at + 1;
}

// Compares exactly, so the scheme must already be lower-cased.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

}  // namespace

UrlParts split_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw UrlSyntaxError(parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  UrlParts parts;
  parts.scheme = lower(u.scheme());
  parts.host = lower(u.host_address());
  const bool ipv6 = u.host_type() == boost::urls::host_type::ipv6;
  const std::uint16_t standard = default_port(parts.scheme);
  parts.port = standard;
  if (u.has_port() && !u.port().empty()) {
    // port_number() also gives 0 for a number that does not fit 16 bits, so this one test catches
    // both kinds of invalid port.
    if (u.port_number() == 0) {
      parts.port_invalid = true;
    } else {
      parts.port = u.port_number();
    }
  }
  const std::string shown_host = ipv6 ? "[" + parts.host + "]" : parts.host;
  parts.host_and_port = shown_host + ":" + std::to_string(parts.port);
  parts.host_header = parts.port == standard ? shown_host : parts.host_and_port;
  parts.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) parts.query = std::string(u.encoded_query());
  if (u.has_userinfo()) {
    parts.user = std::string(u.user());
    parts.password = std::string(u.password());
  }
  return parts;
}

SchemeAndHost split_scheme_and_host(std::string_view url) {
  SchemeAndHost out;
  const auto colon = url.find(':');
  // Any valid name before the colon is taken as the scheme: "localhost:80" gives scheme
  // "localhost" and no host, as "//" does not follow.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    bool valid = true;
    for (char c : url.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') valid = false;
    }
    if (valid) {
      out.scheme = lower(url.substr(0, colon));
      url.remove_prefix(colon + 1);
    }
  }
  if (!url.starts_with("//")) return out;
  std::string_view netloc = leading_authority(url.substr(2));
  netloc.remove_prefix(host_start(netloc));
  if (netloc.starts_with('[')) {
    const auto close = netloc.find(']');
    // In "[::1]" the closing bracket is at 4, so 3 characters are taken; without a closing bracket
    // everything after the opening one is the host.
    out.host = lower(netloc.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    out.host = lower(netloc.substr(0, netloc.find(':')));
  }
  return out;
}

std::string url_without_userinfo(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t start = host_start(leading_authority(url.substr(authority_start)));
  if (start == 0) return std::string(url);
  return std::string(url.substr(0, authority_start)) + std::string(url.substr(authority_start + start));
}

}  // namespace tavix::common
