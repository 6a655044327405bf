// Throughput and latency of OneCClient::call_rpc against a fast stand-in 1C service.
//
//   onec_call_bench [--calls N] [--server-threads K]   stand-in in-process on K threads,
//                                                      client on this thread: N calls at 1
//                                                      and at 64 in flight
//   onec_call_bench --connect PORT [--calls N]         client only, against a stand-in elsewhere
//   --in-flight 1,64                                   the numbers of calls in flight measured
//   onec_call_bench --serve PORT [--server-threads K]  stand-in only, until killed (for wrk)
//
// The stand-in answers POST /hs/mcp/rpc at once with a small JSON-RPC result and GET (the
// health check) with {"status":"ok"}, keep-alive.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/async.hpp"
#include "onec/onec_client.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using tavix::common::Awaitable;

namespace {

// Awaits made with this token return the error code as the first tuple element instead of
// throwing, so a closed connection ends a coroutine through a plain co_return.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

const std::string kBody = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"ping"}]}})";
// The whole response is built once, so each answer is a single write with nothing to serialise.
// Content-Length is taken from kBody, which must stay defined above this line to be initialised
// first.
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
// GET /hs/mcp/health, which the connector asks before it starts serving.
const std::string kHealthBody = R"({"status":"ok"})";
const std::string kHealthAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(kHealthBody.size()) + "\r\n\r\n" + kHealthBody;

// Requests on a connection are handled strictly one after another. The buffer outlives the loop
// body because a read may already have taken in bytes of the next request, while the request
// object is new each time.
Awaitable<void> serve_connection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Sends small answers at once; otherwise Nagle's algorithm could hold them back and add to the
  // measured latency.
  stream.socket().set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, kUseTuple);
    if (ec) co_return;
    // Only the method decides, the path is not looked at. The reference is to a namespace-level
    // string, so the bytes stay valid during the asynchronous write.
    const std::string& answer = request.method() == http::verb::get ? kHealthAnswer : kAnswer;
    auto [wec, w] = co_await asio::async_write(stream, asio::buffer(answer), kUseTuple);
    if (wec || !request.keep_alive()) co_return;
  }
}

// The acceptor is held by reference and must outlive this coroutine. A failed accept ends the
// loop, but connections already accepted go on.
Awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    // Each connection has one coroutine with one operation pending at a time, so it needs no
    // strand even when several threads run the context.
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket)), asio::detached);
  }
}

// The stand-in on its own io_context run by `threads` threads.
struct StandIn {
  // The acceptor is already listening once it is constructed, so clients may connect before any
  // thread runs. The accept loop is spawned before the threads start, since run() returns at once
  // when it has no work.
  StandIn(unsigned short port, int threads) : acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    asio::co_spawn(ioc, accept_loop(acceptor), asio::detached);
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { ioc.run(); });
  }
  // stop() makes every run() return without waiting for open connections; the joins must finish
  // before the members the threads use are destroyed.
  ~StandIn() {
    ioc.stop();
    for (auto& t : pool) t.join();
  }
  // Gives the port really bound, which matters when the constructor got 0 and the system chose
  // one.
  unsigned short port() const { return acceptor.local_endpoint().port(); }

  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::vector<std::thread> pool;
};

struct Figures {
  double calls_per_second;
  double p50_ms;
  double p99_ms;
};

// Makes its calls one after another, so one worker stands for one call in flight. The caller's
// latencies vector must outlive it.
Awaitable<void> worker(tavix::onec::OneCClient& client, int calls, std::vector<double>& latencies) {
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    co_await client.call_rpc("tools/list");
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
}

Awaitable<Figures> measure(tavix::onec::OneCClient& client, int calls, int in_flight) {
  auto ex = co_await asio::this_coro::executor;
  // Sized before any worker starts and never resized, so the references handed to the workers stay
  // valid.
  std::vector<std::vector<double>> latencies(in_flight);
  std::vector<tavix::common::Task> tasks;
  const auto start = Clock::now();
  for (int i = 0; i < in_flight; ++i) {
    // The first workers take the remainder: 1000 calls over 64 workers give 40 workers 16 calls
    // and 24 workers 15, 1000 in all.
    const int share = calls / in_flight + (i < calls % in_flight ? 1 : 0);
    tasks.push_back(tavix::common::Task::spawn(ex, worker(client, share, latencies[i])));
  }
  for (auto& t : tasks) co_await t.wait();
  // Taken before the merging and sorting, so that work does not lower the throughput figure.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Indexes the sorted latencies by rank: with 1000 samples, 0.50 reads index 500 and 0.99 reads
  // index 990.
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
  co_return Figures{all.size() / seconds, at(0.50), at(0.99)};
}

int run_client(unsigned short port, int calls, const std::vector<int>& in_flights) {
  asio::io_context ioc;
  tavix::onec::OneCClient client(ioc.get_executor(), "http://127.0.0.1:" + std::to_string(port), "user", "pass");
  int status = 0;
  // The coroutine uses the locals by reference; they stay alive because ioc.run() below returns
  // only after it has finished.
  asio::co_spawn(ioc, [&]() -> Awaitable<void> {
    co_await measure(client, 1000, 64);  // warm-up: opens the connections
    for (int in_flight : in_flights) {
      const Figures f = co_await measure(client, calls, in_flight);
      std::printf("call_rpc  in flight %2d  calls %6d  %9.0f calls/s  p50 %7.3f ms  p99 %7.3f ms\n", in_flight, calls,
                  f.calls_per_second, f.p50_ms, f.p99_ms);
    }
    co_await client.close();
  }, [&](std::exception_ptr e) {
    // A null pointer means the coroutine ended normally. An exception is printed and becomes exit
    // status 1.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "bench failed: %s\n", error.what());
      status = 1;
    }
  });
  ioc.run();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 20000;
  int server_threads = 4;
  // -1 means the option was not given; 0 is a usable value for --serve and lets the system choose
  // the port.
  int serve_port = -1;
  int connect_port = -1;
  std::vector<int> in_flights{1, 64};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option.
    auto value = [&]() { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (arg == "--calls") {
      calls = value();
    } else if (arg == "--server-threads") {
      server_threads = value();
    } else if (arg == "--in-flight" && i + 1 < argc) {
      in_flights.clear();
      std::stringstream list(argv[++i]);
      // Text that is no number, or a value below 1, counts as 1, so measure never divides by zero.
      for (std::string item; std::getline(list, item, ',');) in_flights.push_back(std::max(1, std::atoi(item.c_str())));
    } else if (arg == "--serve") {
      serve_port = value();
    } else if (arg == "--connect") {
      connect_port = value();
    } else {
      std::fprintf(stderr, "usage: %s [--calls N] [--in-flight 1,64] [--server-threads K] [--serve PORT | --connect PORT]\n", argv[0]);
      return 2;
    }
  }
  if (serve_port >= 0) {
    StandIn stand_in(static_cast<unsigned short>(serve_port), server_threads);
    std::printf("stand-in 1C on http://127.0.0.1:%u/hs/mcp/rpc\n", stand_in.port());
    // Output to a pipe or file is buffered, and this process never reaches a normal exit that
    // would flush it.
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (connect_port >= 0) return run_client(static_cast<unsigned short>(connect_port), calls, in_flights);
  // Declared before the client runs, so it serves until run_client has returned.
  StandIn stand_in(0, server_threads);
  return run_client(stand_in.port(), calls, in_flights);
}
