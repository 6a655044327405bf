// The first requests of N users to one 1C host, sent together while the name server is slow:
// when each is answered, and how many queries the name server got.
//
//   name_lookup_bench [--users 16] [--names 1] [--delay 1.0] [--dead-first]
//
// Needs root: the bench gives itself a mount and a network namespace of its own (loopback up)
// with an /etc/resolv.conf naming its own name server on 127.77.0.53, which answers each query
// (an A query with 127.0.0.1) --delay seconds after it came. With --dead-first a name server
// that never answers, on 127.77.0.54, comes first: the C library waits its time-out (5 s)
// before it asks the second. Each user has an HTTP client of its own on one event loop, as in
// multi-user mode; the 1C stand-in answers every request at once. With --names K the users
// reach the stand-in under K names (user i under name i mod K), as bases on several hosts.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/async.hpp"
#include "common/http_client.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using tavix::common::Awaitable;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kNameServer = "127.77.0.53";
constexpr const char* kDeadNameServer = "127.77.0.54";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "name_lookup_bench: %s\n", what.c_str());
  std::exit(1);
}

// A private /etc/resolv.conf and loopback: nothing of the host's name service is used.
void isolate(bool dead_first) {
  if (::geteuid() != 0) die("needs root (a mount and a network namespace of its own)");
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) die(std::string("unshare: ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    die(std::string("mount: ") + std::strerror(errno));
  }
  char conf[] = "/tmp/name_lookup_bench.XXXXXX";
  const int fd = ::mkstemp(conf);
  if (fd < 0) die(std::string("mkstemp: ") + std::strerror(errno));
  std::string text = dead_first ? std::string("nameserver ") + kDeadNameServer + "\n" : "";
  text += std::string("nameserver ") + kNameServer + "\noptions timeout:5 attempts:2\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("cannot write resolv.conf");
  ::close(fd);
  if (::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    die(std::string("bind-mount /etc/resolv.conf: ") + std::strerror(errno));
  }
  ::unlink(conf);  // the mount keeps it
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &request) != 0) die("cannot read the loopback's flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &request) != 0) die(std::string("cannot bring lo up: ") + std::strerror(errno));
  ::close(s);
}

// The answer to a DNS query: 127.0.0.1 for an A query, no address for any other.
std::string dns_answer(const std::string& query, bool* a_query) {
  std::size_t end = 12;
  while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
  end += 5;
  if (end > query.size()) return {};
  *a_query = query[end - 4] == 0 && query[end - 3] == 1;
  std::string answer = query.substr(0, end);
  answer[2] = '\x81';
  answer[3] = '\x80';
  answer.replace(6, 6, std::string{0, static_cast<char>(*a_query ? 1 : 0), 0, 0, 0, 0});
  if (*a_query) answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
  return answer;
}

// The peers, on a thread of their own: the slow name server, the silent one, the 1C stand-in.
struct Peers {
  asio::io_context io;
  udp::socket name_server{io, udp::endpoint(asio::ip::make_address(kNameServer), 53)};
  std::unique_ptr<udp::socket> dead;
  tcp::acceptor onec{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  double delay = 1.0;
  std::atomic<int> queries{0};
  std::atomic<int> a_queries{0};
  std::thread thread;

  Awaitable<void> answer_later(std::string answer, udp::endpoint to) {
    asio::steady_timer timer(io, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay)));
    co_await timer.async_wait(kUseTuple);
    co_await name_server.async_send_to(asio::buffer(answer), to, kUseTuple);
  }
  Awaitable<void> serve_names() {
    for (;;) {
      std::string query(512, '\0');
      udp::endpoint from;
      auto [ec, n] = co_await name_server.async_receive_from(asio::buffer(query), from, kUseTuple);
      if (ec) co_return;
      query.resize(n);
      bool a = false;
      auto answer = dns_answer(query, &a);
      ++queries;
      if (a) ++a_queries;
      asio::co_spawn(io, answer_later(std::move(answer), from), asio::detached);
    }
  }
  static Awaitable<void> serve_onec(tcp::socket socket) {
    asio::streambuf buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", kUseTuple);
      if (ec) co_return;
      buffer.consume(n);
      static const std::string kAnswer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}";
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(kAnswer), kUseTuple);
      if (wec) co_return;
    }
  }
  Awaitable<void> accept_onec() {
    for (;;) {
      auto [ec, socket] = co_await onec.async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve_onec(std::move(socket)), asio::detached);
    }
  }
  void start(bool dead_first) {
    if (dead_first) {
      dead = std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::make_address(kDeadNameServer), 53));
    }
    asio::co_spawn(io, serve_names(), asio::detached);
    asio::co_spawn(io, accept_onec(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  void stop() {
    io.stop();
    thread.join();
  }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  int users = 16;
  int names = 1;
  double delay = 1.0;
  bool dead_first = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--users" && i + 1 < argc) {
      users = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--names" && i + 1 < argc) {
      names = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--delay" && i + 1 < argc) {
      delay = std::atof(argv[++i]);
    } else if (arg == "--dead-first") {
      dead_first = true;
    } else {
      die("usage: name_lookup_bench [--users N] [--names K] [--delay SECONDS] [--dead-first]");
    }
  }
  isolate(dead_first);
  Peers peers;
  peers.delay = delay;
  peers.start(dead_first);
  const auto port = std::to_string(peers.onec.local_endpoint().port());
  auto url_of = [&](int user) {
    return "http://onec" + std::to_string(user % names) + ".lookup-bench.example:" + port + "/hs/mcp/health";
  };

  std::vector<double> answered;
  std::vector<std::string> failures;
  {
    asio::io_context loop;
    std::vector<std::unique_ptr<tavix::common::HttpClient>> clients;
    tavix::common::HttpClientOptions options;
    options.timeout = 300;
    for (int i = 0; i < users; ++i) {
      clients.push_back(std::make_unique<tavix::common::HttpClient>(loop.get_executor(), options));
    }
    const auto start = Clock::now();
    for (int i = 0; i < users; ++i) {
      asio::co_spawn(
          loop,
          [&, c = clients[static_cast<std::size_t>(i)].get(), url = url_of(i)]() -> Awaitable<void> {
            try {
              const auto response = co_await c->get(url);
              if (response.status != 200) failures.push_back("status " + std::to_string(response.status));
              answered.push_back(seconds_since(start));
            } catch (const std::exception& e) {
              failures.push_back(e.what());
            }
          },
          asio::detached);
    }
    loop.run();
  }
  peers.stop();

  std::sort(answered.begin(), answered.end());
  std::printf("%d users' first requests under %d name(s), name server answering after %.2f s%s\n", users, names, delay,
              dead_first ? ", a silent one asked first (timeout:5)" : "");
  if (!answered.empty()) {
    std::printf("  answered: %zu, first at %.2f s, median %.2f s, last at %.2f s\n", answered.size(), answered.front(),
                answered[answered.size() / 2], answered.back());
    std::printf("  answer times:");
    for (double t : answered) std::printf(" %.1f", t);
    std::printf("\n");
  }
  for (const auto& f : failures) std::printf("  failed: %s\n", f.c_str());
  std::printf("  queries at the name server: %d (%d A queries)\n", peers.queries.load(),
              peers.a_queries.load());
  return failures.empty() ? 0 : 1;
}
