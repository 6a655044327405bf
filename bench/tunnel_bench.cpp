// Round trips of relay "rpc" frames through the real connector binary to a stand-in 1C.
//
//   tunnel_bench --onec-url http://127.0.0.1:PORT [--connector build/tavix-mcp]
//                [--requests N | --seconds S] [--in-flight 1,64] [--wrap "valgrind --tool=callgrind"]
//                [--keep] [--mode noauth|single] [--users U]
//
// --users U runs the connector in multi mode with U users (created in its users directory
// before it starts), the frames naming the users in turn; --mode single gives the shared
// client a 1C user name and password, as every multi-mode user has.
//
// Plays the relay: writes a plain connection record whose tunnel pool points at a WebSocket
// listener of its own into a fresh configuration directory, starts the connector (noauth user
// mode, 1C at --onec-url: start `onec_call_bench --serve PORT` first), accepts its connection,
// reads its hello and answers with welcome. Then, for each in-flight count K, keeps K "rpc"
// frames (MCP tools/call) outstanding, sending the next as each rpc_response arrives, for N
// requests (or S seconds). Prints requests per second, the 50th and 99th percentile round trip,
// the CPU used by the connector and by this relay (to show which side is the limit), and the
// connector's VmRSS/VmHWM sampled from /proc/<pid>/status every 10 ms during each phase.
// Ends the connector with SIGTERM.
//
// The relay is one blocking thread: a read hands over every frame already received in one
// system call, and each answer costs one write. That keeps its own cost well below the
// connector's, so the figures are the connector's.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "users/user_store.hpp"

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string connector = "build/tavix-mcp";
  std::string onec_url;
  long requests = 20000;
  double seconds = 0;  // > 0: each phase runs this long instead of a number of requests
  std::vector<int> in_flight{1, 64};
  int warmup = 1000;
  std::vector<std::string> wrap;  // command placed before the connector (valgrind ...)
  bool keep = false;               // keep the working directory
  std::string mode = "noauth";     // user mode of a run without --users
  int users = 0;                   // > 0: multi mode with this many users
};

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, sep);) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) fail("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ------------------------------------------------------------------------- the connector

const char* const kInstance = "bench";

// The plain connection record as the program writes it, with the relay's URL as its pool.
std::string connection_record(const std::string& relay_url) {
  return "{\n"
         "  \"token\": \"bench-relay-token\",\n"
         "  \"connection_id\": \"bench-conn-0001\",\n"
         "  \"display_name\": \"bench\",\n"
         "  \"activation_url\": \"\",\n"
         "  \"instance_id\": \"bench\",\n"
         "  \"erp_type\": \"8dot3bukh\",\n"
         "  \"config_hash\": \"\",\n"
         "  \"connection_secret\": \"\",\n"
         "  \"client_ip\": \"\",\n"
         "  \"client_port\": 0,\n"
         "  \"whitelisted_ips\": [],\n"
         "  \"port\": 0,\n"
         "  \"public_url\": \"\",\n"
         "  \"tunnel_pool\": [\n"
         "    {\n"
         "      \"url\": \"" + relay_url + "\",\n"
         "      \"kind\": \"primary\",\n"
         "      \"weight\": 1\n"
         "    }\n"
         "  ],\n"
         "  \"tunnel_psk\": \"\"\n"
         "}";
}

struct Child {
  pid_t pid = -1;
  int status = 0;
  bool reaped = false;

  bool exited() {
    if (reaped) return true;
    if (::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    return reaped;
  }
  // SIGTERM, at most `seconds` to end, then SIGKILL; the exit status (128+signal when killed).
  int stop(double seconds) {
    if (!exited()) ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!exited() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!exited()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      reaped = true;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// A port free on 127.0.0.1 now (for the admin console of a multi-mode connector).
int free_port() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Creates `count` users in the users directory the connector will read ($HOME/.mcp-client/<instance>),
// their passwords encrypted as the connector derives its key: this machine's id, and the
// account name "unknown" (the connector's environment has neither USER nor USERNAME).
std::vector<std::string> create_users(const fs::path& home, int count) {
  const fs::path dir = home / ".mcp-client" / kInstance;
  tavix::common::root_logger().set_level(tavix::common::Level::ERROR);  // the store's set-up lines
  tavix::users::UserStoreDeps deps;
  deps.credentials.get_env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  tavix::users::UserStore store(kInstance, dir / "user_config.json", dir / "credentials", deps);
  store.load();
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(store.add_user("Bench " + std::to_string(i), "bench" + std::to_string(i), "pw" + std::to_string(i)).user_id);
  }
  return ids;
}

Child start_connector(const Options& options, const fs::path& home, const fs::path& config_dir, const fs::path& log) {
  std::vector<std::string> env{
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + home.string(),
      "LANG=C.UTF-8",
      "TAVIX_CONFIG_DIR=" + config_dir.string(),
      std::string("MCP_INSTANCE_ID=") + kInstance,
      "MCP_USER_MODE=" + std::string(options.users > 0 ? "multi" : options.mode),
      "MCP_ONEC_USERNAME=bench",
      "MCP_ONEC_PASSWORD=bench-password",
      "MCP_ADMIN_PORT=" + std::to_string(free_port()),
      "MCP_ERP_TYPE=8dot3bukh",
      "MCP_ONEC_URL=" + options.onec_url,
      "MCP_ACTIVATION_URL=http://127.0.0.1:9/tunnel",
      "MCP_TUNNEL_RECONNECT_DELAY=1",
      "MCP_TUNNEL_MAX_RECONNECT_DELAY=1",
  };
  std::vector<std::string> args = options.wrap;
  args.push_back(fs::absolute(options.connector).string());  // the child runs in `home`
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  Child child;
  const int rc = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  return child;
}

// User and system CPU time of a process in seconds, from /proc/<pid>/stat.
struct Cpu {
  double user = 0;
  double system = 0;
  double total() const { return user + system; }
  Cpu operator-(const Cpu& o) const { return {user - o.user, system - o.system}; }
};

Cpu process_cpu(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return {};
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ------------------------------------------------------------------------- memory sampler

struct Memory {
  long rss_kb_max = 0;
  double rss_kb_sum = 0;
  long samples = 0;
  long hwm_kb = 0;
};

// Reads VmRSS and VmHWM of `pid` every 10 ms on its own thread; take() returns what was seen
// since the previous take().
class MemorySampler {
 public:
  explicit MemorySampler(pid_t pid) : path_("/proc/" + std::to_string(pid) + "/status") {
    thread_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~MemorySampler() {
    stop_ = true;
    thread_.join();
  }
  Memory take() {
    sample();
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, Memory{});
  }

 private:
  void sample() {
    std::ifstream in(path_);
    long rss = -1, hwm = -1;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
      if (line.starts_with("VmHWM:")) hwm = std::atol(line.c_str() + 6);
    }
    if (rss < 0) return;
    std::lock_guard lock(mutex_);
    seen_.rss_kb_max = std::max(seen_.rss_kb_max, rss);
    seen_.rss_kb_sum += static_cast<double>(rss);
    seen_.samples += 1;
    seen_.hwm_kb = std::max(seen_.hwm_kb, hwm);
  }

  std::string path_;
  std::mutex mutex_;
  Memory seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ------------------------------------------------------------------------- the relay

using Ws = websocket::stream<tcp::socket>;

// Accepts the connector's TCP connection, giving up when it exits or after `seconds`.
tcp::socket accept_connector(asio::io_context& ioc, tcp::acceptor& acceptor, Child& child, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  pollfd p{acceptor.native_handle(), POLLIN, 0};
  while (::poll(&p, 1, 100) == 0) {
    if (child.exited()) fail("the connector exited before it connected");
    if (Clock::now() > deadline) fail("the connector did not connect");
  }
  tcp::socket socket(ioc);
  acceptor.accept(socket);
  return socket;
}

struct Phase {
  long requests = 0;
  long errors = 0;
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double relay_cpu = 0;      // seconds
  Cpu connector_cpu;
};

class Relay {
 public:
  // With `users`, each frame names the next of them in turn.
  Relay(Ws& ws, std::vector<std::string> users) : ws_(ws), users_(std::move(users)) {}

  // K frames in flight until `requests` were answered (or `seconds` passed, when > 0).
  Phase run(int in_flight, long requests, double seconds, pid_t connector) {
    Phase phase;
    std::vector<Clock::time_point> sent;  // by request number - first
    std::vector<char> answered;           // likewise
    std::vector<double> latencies;
    const long first = next_;
    const bool timed = seconds > 0;
    if (!timed) {
      sent.reserve(static_cast<std::size_t>(requests));
      latencies.reserve(static_cast<std::size_t>(requests));
    }
    const double cpu0 = thread_cpu_seconds();
    const Cpu connector0 = process_cpu(connector);
    const auto start = Clock::now();
    const auto stop_at = start + std::chrono::duration<double>(seconds);
    long issued = 0, outstanding = 0;
    auto more = [&] { return timed ? Clock::now() < stop_at : issued < requests; };
    auto send_one = [&] {
      sent.push_back(Clock::now());
      answered.push_back(0);
      send(next_++);
      ++issued;
      ++outstanding;
    };
    for (int i = 0; i < in_flight && more(); ++i) send_one();
    while (outstanding > 0) {
      buffer_.clear();
      ws_.read(buffer_);
      const auto now = Clock::now();
      const std::string_view frame(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const long n = answered_request(frame);
      if (n < first || n >= next_) fail("an answer to no request: " + std::string(frame.substr(0, 200)));
      if (frame.find("\"result\"") == std::string_view::npos) {
        if (phase.errors++ == 0) std::fprintf(stderr, "error answer: %.*s\n", static_cast<int>(frame.size()), frame.data());
      }
      const auto index = static_cast<std::size_t>(n - first);
      if (std::exchange(answered[index], 1)) fail("a second answer to request " + std::to_string(n));
      latencies.push_back(std::chrono::duration<double, std::milli>(now - sent[index]).count());
      --outstanding;
      if (more()) send_one();
    }
    phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    phase.relay_cpu = thread_cpu_seconds() - cpu0;
    phase.connector_cpu = process_cpu(connector) - connector0;
    phase.requests = static_cast<long>(latencies.size());
    if (latencies.empty()) return phase;
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
      return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
    };
    phase.p50_ms = at(0.50);
    phase.p99_ms = at(0.99);
    return phase;
  }

 private:
  void send(long n) {
    const std::string id = std::to_string(n);
    frame_.clear();
    frame_ += R"({"type":"rpc","request_id":")";
    frame_ += id;
    if (!users_.empty()) {
      frame_ += R"(","user_id":")";
      frame_ += users_[static_cast<std::size_t>(n) % users_.size()];
    }
    frame_ += R"(","request":{"jsonrpc":"2.0","id":)";
    frame_ += id;
    frame_ += R"(,"method":"tools/call","params":{"name":"get_balance","arguments":{"account":"51","date":"2026-12-31"}}}})";
    ws_.write(asio::buffer(frame_));
  }

  // The number in "request_id": "<n>" of an rpc_response frame.
  static long answered_request(std::string_view frame) {
    if (frame.find("\"rpc_response\"") == std::string_view::npos) fail("not an rpc_response: " + std::string(frame));
    auto at = frame.find("\"request_id\"");
    if (at == std::string_view::npos) fail("no request_id: " + std::string(frame));
    at = frame.find('"', at + 12);
    if (at == std::string_view::npos) fail("request_id is not a text: " + std::string(frame));
    return std::strtol(frame.data() + at + 1, nullptr, 10);
  }

  Ws& ws_;
  std::vector<std::string> users_;
  beast::flat_buffer buffer_;
  std::string frame_;
  long next_ = 1;
};

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

int run(const Options& options) {
  char tmpl[] = "/tmp/tavix-tunnel-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) fail("mkdtemp failed");
  const fs::path work = tmpl;
  const fs::path config_dir = work / "config";
  const fs::path log = work / "connector.log";
  fs::create_directories(config_dir);

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string relay_url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws/tunnel";
  write_file(config_dir / (std::string("config_") + kInstance + ".json"), connection_record(relay_url));

  const std::vector<std::string> users = options.users > 0 ? create_users(work, options.users) : std::vector<std::string>{};
  Child child = start_connector(options, work, config_dir, log);
  int status = 0;
  try {
    tcp::socket socket = accept_connector(ioc, acceptor, child, options.wrap.empty() ? 30 : 120);
    socket.set_option(tcp::no_delay(true));
    timeval limit{60, 0};  // a connector that stops answering ends the bench instead of hanging it
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Ws ws(std::move(socket));
    ws.read_message_max(0);
    ws.accept();
    ws.text(true);
    {
      beast::flat_buffer hello;
      ws.read(hello);
      const std::string text = beast::buffers_to_string(hello.data());
      if (text.find("\"hello\"") == std::string::npos) fail("expected hello, got: " + text);
      ws.write(asio::buffer(std::string(R"({"type":"welcome"})")));
    }
    std::printf("connector pid %d, relay %s, 1C %s, user mode %s\n", static_cast<int>(child.pid), relay_url.c_str(),
                options.onec_url.c_str(),
                users.empty() ? options.mode.c_str() : ("multi, " + std::to_string(users.size()) + " users").c_str());
    std::fflush(stdout);

    Relay relay(ws, users);
    MemorySampler sampler(child.pid);
    relay.run(64, options.warmup, 0, child.pid);  // opens the connector's 1C connections
    const Memory idle = sampler.take();
    std::printf("connector memory after warm-up  VmRSS %.1f MB  VmHWM %.1f MB\n", mb(idle.rss_kb_max), mb(idle.hwm_kb));
    std::fflush(stdout);
    long errors = 0;
    for (int k : options.in_flight) {
      sampler.take();
      const Phase p = relay.run(k, options.requests, options.seconds, child.pid);
      const Memory m = sampler.take();
      errors += p.errors;
      const double per_request = 1e6 / static_cast<double>(std::max(1L, p.requests));
      std::printf("tunnel    in flight %2d  requests %6ld  %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms\n", k, p.requests,
                  static_cast<double>(p.requests) / p.seconds, p.p50_ms, p.p99_ms);
      std::printf("connector CPU     in flight %2d  %3.0f%%  %5.1f us/request (user %.1f, system %.1f)  relay CPU %3.0f%%\n",
                  k, 100 * p.connector_cpu.total() / p.seconds, per_request * p.connector_cpu.total(),
                  per_request * p.connector_cpu.user, per_request * p.connector_cpu.system, 100 * p.relay_cpu / p.seconds);
      std::printf("connector memory  in flight %2d  VmRSS max %.1f MB  mean %.1f MB  VmHWM %.1f MB  (%ld samples)\n", k,
                  mb(m.rss_kb_max), m.rss_kb_sum / std::max(1L, m.samples) / 1024.0, mb(m.hwm_kb), m.samples);
      if (p.errors) std::printf("  %ld answers were JSON-RPC errors\n", p.errors);
      std::fflush(stdout);
    }
    const int exit_status = child.stop(30);
    std::printf("connector stopped with SIGTERM, exit status %d\n", exit_status);
    status = errors ? 1 : 0;
  } catch (const std::exception& e) {
    child.stop(10);
    std::fprintf(stderr, "bench failed: %s\n--- connector output (%s):\n%s\n", e.what(), log.c_str(),
                 read_file(log).c_str());
    status = 1;
  }
  if (options.keep || status != 0) {
    std::printf("working directory kept: %s\n", work.c_str());
  } else {
    fs::remove_all(work);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--connector") {
      options.connector = value();
    } else if (arg == "--onec-url") {
      options.onec_url = value();
    } else if (arg == "--requests") {
      options.requests = std::atol(value().c_str());
    } else if (arg == "--seconds") {
      options.seconds = std::atof(value().c_str());
    } else if (arg == "--in-flight") {
      options.in_flight.clear();
      for (const auto& k : split(value(), ',')) options.in_flight.push_back(std::max(1, std::atoi(k.c_str())));
    } else if (arg == "--warmup") {
      options.warmup = std::atoi(value().c_str());
    } else if (arg == "--wrap") {
      options.wrap = split(value(), ' ');
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--mode") {
      options.mode = value();
    } else if (arg == "--users") {
      options.users = std::atoi(value().c_str());
    } else {
      options.onec_url.clear();
      break;
    }
  }
  if (options.onec_url.empty() || options.requests <= 0 || options.in_flight.empty()) {
    std::fprintf(stderr,
                 "usage: %s --onec-url http://127.0.0.1:PORT [--connector PATH] [--requests N | --seconds S]\n"
                 "          [--in-flight 1,64] [--warmup N] [--wrap \"CMD ARGS\"] [--keep]\n"
                 "          [--mode noauth|single] [--users U]\n"
                 "(start the stand-in 1C first: onec_call_bench --serve PORT)\n",
                 argv[0]);
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
}
