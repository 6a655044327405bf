#pragma once
// Name lookups that hang, for the tests of the HTTP client's and the relay's lookups: a child
// process gets a mount and a network namespace of its own (as root, else inside a user
// namespace of its own), with the loopback interface up and an /etc/resolv.conf naming only
// a nameserver of the test's (with long retries), so getaddrinfo waits until that nameserver
// answers. Runs of test binaries side by side do not meet: each child has its own loopback.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "support/test_env.hpp"

namespace tavix::test {

inline constexpr const char* kNameserverAddress = "127.77.0.53";
inline constexpr const char* kLookedUpName = "onec.lookup-test.example";  // in no /etc/hosts
inline constexpr const char* kOtherName = "other.lookup-test.example";
inline constexpr const char* kThirdName = "third.lookup-test.example";
inline constexpr const char* kUnknownName = "unknown.lookup-test.example";  // no such name
inline constexpr const char* kNoAddressName = "no-address.lookup-test.example";  // a name without addresses
inline constexpr const char* kFailingName = "failing.lookup-test.example";  // the nameserver fails on it

// The nameserver on kNameserverAddress:53: holds the queries for the names given (every query
// when none are given) until released, then answers each at once; answers the others at once.
// Every name but the three above is 127.0.0.1 (A queries; no address for the others);
// kUnknownName is no such name, kNoAddressName has no address, kFailingName a server failure.
class HeldNameserver {
 public:
  explicit HeldNameserver(boost::asio::io_context& ioc, std::optional<std::set<std::string>> held = std::nullopt);
  common::Awaitable<void> serve();
  void release();
  // The A queries asked for `name` so far.
  int asked(const std::string& name) const;
  std::size_t queries = 0;

 private:
  void answer(const std::string& query, const boost::asio::ip::udp::endpoint& to);
  boost::asio::ip::udp::socket socket_;
  std::map<std::string, int> a_queries_;
  std::optional<std::set<std::string>> held_names_;
  std::vector<std::pair<std::string, boost::asio::ip::udp::endpoint>> held_;
  bool released_ = false;
};

struct ChildReport {
  std::optional<std::string> skipped;  // why the scene could not be set up
  std::string text;
};

// Runs `scene` in a child process set up as above and returns the text it reports (or why it
// could not be set up). The child ends with _exit once it has reported. A child that has not
// ended within `limit` seconds is killed: its report says so.
ChildReport run_with_held_lookups(const TempDir& dir, const std::function<std::string()>& scene,
                                  double limit = 30.0);

}  // namespace tavix::test
