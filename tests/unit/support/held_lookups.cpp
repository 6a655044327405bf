/*
 * Runs a test scene in a forked child whose name lookups go to a nameserver that can hold its
 * answers back. The parent writes a resolv.conf; the child enters its own mount and network
 * namespaces, binds that file over /etc/resolv.conf, brings loopback up and sends the scene's
 * report through a pipe. Within a scene, serve() queues or answers the queries, and release()
 * answers the queued ones and ends the holding.
 */
#include "support/held_lookups.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace tavix::test {

namespace {

struct DnsQuestion {
  std::string name;     // dotted, as asked
  bool a = false;       // an A query (IPv4 addresses)
  std::size_t end = 0;  // where the question ends in the query
};

std::optional<DnsQuestion> dns_question(const std::string& query) {
  DnsQuestion q;
  std::size_t at = 12;  // past the header
  while (at < query.size() && query[at] != 0) {
    const auto length = static_cast<unsigned char>(query[at]);
    if (at + 1 + length > query.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name.append(query, at + 1, length);
    at += 1 + length;
  }
  // For the name "a.b" the closing zero sits at 16, so the question ends at 21 and its type is at
  // 17 and 18, which are end - 4 and end - 3.
  q.end = at + 5;  // the name's last byte, then its type and class
  if (q.end > query.size()) return std::nullopt;
  q.a = query[q.end - 4] == 0 && query[q.end - 3] == 1;
  return q;
}

// Answers a DNS query: the name as 127.0.0.1 for an A query, no address for any other, no
// such name for kUnknownName, no address at all for kNoAddressName, a server failure for
// kFailingName.
std::string dns_answer(const std::string& query) {
  const auto q = dns_question(query);
  if (!q) return {};
  char code = '\x80';  // recursion available, no error
  if (q->name == kUnknownName) code = '\x83';  // no such name
  if (q->name == kFailingName) code = '\x82';  // server failure
  const bool address = q->a && code == '\x80' && q->name != kNoAddressName;
  // Keeps the header, and with it the query's id, and the question; whatever followed the question
  // is cut off.
  std::string answer = query.substr(0, q->end);
  answer[2] = '\x81';  // a response to a recursive query
  answer[3] = code;
  // Bytes 6 to 11 are the counts of answer, authority and additional records. The last must be
  // zeroed because such records were cut off above.
  answer.replace(6, 6, std::string{0, static_cast<char>(address ? 1 : 0), 0, 0, 0, 0});
  // The record points back to the name at offset 12 and carries type, class, a lifetime of 60
  // seconds, the length 4 and the address. The explicit length of 16 is needed because of the zero
  // bytes.
  if (address) answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
  return answer;
}

// Brings the loopback interface of the process's network namespace up.
std::optional<std::string> bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    // Adds the flag to those just read, so the interface's other flags are kept.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  ::close(fd);
  return failure;
}

std::optional<std::string> write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::string(path) + ": " + std::strerror(errno);
  // The kernel expects an id map in a single write, so a short write counts as failure and is not
  // continued.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before close(), which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!written) return std::string(path) + ": " + std::strerror(error);
  return std::nullopt;
}

// Gives the calling process (single-threaded: a child just forked) a mount and a network
// namespace of its own: directly where it may (root), else inside a user namespace of its
// own in which it is root (its user and group mapped to 0). Why neither could be had, if so.
std::optional<std::string> enter_own_namespaces() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) return std::nullopt;
  const std::string direct = std::string("unshare(CLONE_NEWNS | CLONE_NEWNET): ") + std::strerror(errno);
  // Read before the unshare: inside a new user namespace the ids show as the overflow id until
  // they are mapped.
  const auto uid = ::geteuid();
  const auto gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return "neither root nor a user namespace gives mount and network namespaces: " + direct +
           "; unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET): " + std::strerror(errno);
  }
  // Without privileges the kernel refuses a gid_map until setgroups is denied, so this comes
  // first. With uid 1000 the next line writes "0 1000 1", which maps that one id to root.
  if (auto failure = write_proc_file("/proc/self/setgroups", "deny")) return failure;
  if (auto failure = write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return failure;
  return write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

}  // namespace

HeldNameserver::HeldNameserver(boost::asio::io_context& ioc, std::optional<std::set<std::string>> held)
    : socket_(ioc, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(kNameserverAddress), 53)),
      held_names_(std::move(held)) {}

common::Awaitable<void> HeldNameserver::serve() {
  for (;;) {
    // A new buffer for each query, because a held one is moved into the queue.
    std::string query(512, '\0');
    boost::asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(boost::asio::buffer(query), from,
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    // A socket error, such as the one a close causes, ends the loop quietly.
    if (ec) co_return;
    query.resize(n);
    ++queries;
    const auto q = dns_question(query);
    if (q && q->a) ++a_queries_[q->name];
    // Without a set of names every query is held, and one that cannot be parsed is held in either
    // case. Queries are counted before this point, so asked() includes those still waiting.
    if (!released_ && (!q || !held_names_ || held_names_->contains(q->name))) {
      held_.emplace_back(std::move(query), from);
    } else {
      answer(query, from);
    }
  }
}

// Sets the flag so that later queries are answered on arrival, then answers the queue in order of
// arrival.
void HeldNameserver::release() {
  released_ = true;
  for (const auto& [query, from] : held_) answer(query, from);
  held_.clear();
}

int HeldNameserver::asked(const std::string& name) const {
  const auto it = a_queries_.find(name);
  return it == a_queries_.end() ? 0 : it->second;
}

// Send errors are dropped: with UDP the asker may be gone by the time a held answer goes out.
void HeldNameserver::answer(const std::string& query, const boost::asio::ip::udp::endpoint& to) {
  boost::system::error_code ignored;
  socket_.send_to(boost::asio::buffer(dns_answer(query)), to, 0, ignored);
}

// Returns a reason to skip when the namespaces cannot be set up, else the scene's report. A scene
// that throws reports "error", a tab and the message; one that runs beyond `limit` seconds is
// killed.
ChildReport run_with_held_lookups(const TempDir& dir, const std::function<std::string()>& scene, double limit) {
  const auto conf = dir / "resolv.conf";
  write_text(conf, std::string("nameserver ") + kNameserverAddress + "\noptions timeout:30 attempts:5\n");
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {"no pipe", ""};
  const pid_t child = ::fork();
  // The child leaves through _exit, so the exit handlers and stdio buffers inherited from the test
  // program do not run or flush a second time.
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    if (const auto failure = enter_own_namespaces()) {
      // Mounts are made private before the bind mount, so that it does not spread to the host's
      // namespace.
      report = "skip\t" + *failure;
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      report = std::string("skip\tcannot bind-mount /etc/resolv.conf: ") + std::strerror(errno);
    } else if (const auto failure = bring_loopback_up()) {
      report = "skip\t" + *failure;
    } else {
      try {
        report = scene();
      } catch (const std::exception& e) {
        report = std::string("error\t") + e.what();
      }
    }
    // A pipe may take only part of a long report at a time, so writing goes on from where it
    // stopped.
    for (std::size_t done = 0; done < report.size();) {
      const auto n = ::write(pipe_fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  bool ended = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  while (!ended && std::chrono::steady_clock::now() < give_up) {
    pollfd ready{pipe_fds[0], POLLIN, 0};
    // Waits at most 100 ms at a time, so the deadline is checked even while the child stays
    // silent.
    if (::poll(&ready, 1, 100) != 1) continue;
    char buffer[4096];
    const auto n = ::read(pipe_fds[0], buffer, sizeof buffer);
    // Zero bytes mean that the child's writing end is closed. This can be seen only because the
    // parent has closed its own copy.
    if (n <= 0) {
      ended = true;
    } else {
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(pipe_fds[0]);
  // A child that is still running must be killed first, or waitpid would block until it ended by
  // itself.
  if (!ended) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!ended) {
    return {std::nullopt, "no report: the child still ran after " + std::to_string(static_cast<int>(limit)) + " s"};
  }
  if (text.starts_with("skip\t")) return {text.substr(5), ""};
  return {std::nullopt, text};
}

}  // namespace tavix::test
