// The shared URL splits: the strict one clients connect by, and the urllib-like
// scheme-and-host split of the 1C URL check.

#include "common/url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavix::common {
namespace {

TEST(UrlTest, SplitGivesLowerCasedHostDefaultPortHostHeaderAndRequestParts) {
  struct Case {
    std::string url;
    std::string scheme, host;
    std::uint16_t port;
    std::string host_and_port, host_header, path;
    std::optional<std::string> query, user;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"http://Example.COM/a/b?x=1", "http", "example.com", 80, "example.com:80", "example.com", "/a/b", "x=1", std::nullopt, ""},
      {"HTTPS://example.com", "https", "example.com", 443, "example.com:443", "example.com", "/", std::nullopt, std::nullopt, ""},
      {"https://example.com:443/", "https", "example.com", 443, "example.com:443", "example.com", "/", std::nullopt, std::nullopt, ""},
      {"http://example.com:0443/", "http", "example.com", 443, "example.com:443", "example.com:443", "/", std::nullopt, std::nullopt, ""},
      {"ws://127.0.0.1:8080/ws?", "ws", "127.0.0.1", 8080, "127.0.0.1:8080", "127.0.0.1:8080", "/ws", "", std::nullopt, ""},
      {"wss://[::1]/t?a=%20b", "wss", "::1", 443, "[::1]:443", "[::1]", "/t", "a=%20b", std::nullopt, ""},
      {"http://[FE80::1]:81/", "http", "fe80::1", 81, "[fe80::1]:81", "[fe80::1]:81", "/", std::nullopt, std::nullopt, ""},
      {"http://ivan:p%40ss@h/x", "http", "h", 80, "h:80", "h", "/x", std::nullopt, "ivan", "p@ss"},
      {"http://ivan@h/", "http", "h", 80, "h:80", "h", "/", std::nullopt, "ivan", ""},
      {"http://%41b.example/", "http", "ab.example", 80, "ab.example:80", "ab.example", "/", std::nullopt, std::nullopt, ""},
      {"ftp://h:21/f", "ftp", "h", 21, "h:21", "h:21", "/f", std::nullopt, std::nullopt, ""},  // no default port known: always shown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlParts parts = split_url(c.url);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_FALSE(parts.port_invalid);
    EXPECT_EQ(parts.host_and_port, c.host_and_port);
    EXPECT_EQ(parts.host_header, c.host_header);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
    EXPECT_EQ(parts.user, c.user);
    EXPECT_EQ(parts.password, c.password);
  }
}

TEST(UrlTest, PortsOutOfRangeAreMarkedAndAnEmptyPortIsTheDefault) {
  struct Case {
    std::string url;
    bool invalid;
    std::uint16_t port;
  };
  for (const auto& c : {Case{"ws://h:0/", true, 80}, Case{"wss://h:65536/", true, 443},
                        Case{"http://h:99999999999/", true, 80}, Case{"http://h:/", false, 80},
                        Case{"http://h:65535/", false, 65535}}) {
    SCOPED_TRACE(c.url);
    const UrlParts parts = split_url(c.url);
    EXPECT_EQ(parts.port_invalid, c.invalid);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.host_header, c.port == 80 || c.port == 443 ? "h" : "h:" + std::to_string(c.port));
  }
}

TEST(UrlTest, TextThatIsNoAbsoluteUriIsRefusedWithTheReason) {
  for (const std::string url : {"", "example.com/path", "/relative", "http://h/a b", "http://[::1/"}) {
    SCOPED_TRACE(url);
    EXPECT_THAT([&] { split_url(url); }, ::testing::ThrowsMessage<UrlSyntaxError>(::testing::Not(::testing::IsEmpty())));
  }
}

TEST(UrlTest, SchemeAndHostSplitLikeUrllib) {
  struct Case {
    std::string url, scheme, host;
  };
  const std::vector<Case> cases = {
      {"http://LocalHost:8080/base", "http", "localhost"},
      {"HTTPS://erp.example.com/base", "https", "erp.example.com"},
      {"http://ivan:s3c@ret@192.168.0.10/base", "http", "192.168.0.10"},
      {"http://[::1]:8080/base", "http", "::1"},
      {"http://h?q=1#f", "http", "h"},
      {"localhost:8080/base", "localhost", ""},  // a valid scheme name, no "//"
      {"127.0.0.1/base", "", ""},                // no scheme: a digit starts it
      {"a_b://h/", "", ""},                      // "_" is no scheme character
      {"//h:1/x", "", "h"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto split = split_scheme_and_host(c.url);
    EXPECT_EQ(split.scheme, c.scheme);
    EXPECT_EQ(split.host, c.host);
  }
}

}  // namespace
}  // namespace tavix::common
