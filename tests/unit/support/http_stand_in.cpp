/*
 * Runs a small HTTP/1.1 server on a background thread for tests of HTTP clients, next to plain
 * sockets that hold a port in a chosen state and a maker of test certificates. One coroutine
 * accepts connections and starts a session for each; a session parses a request, records it, asks
 * the handler for an answer and writes that answer out. The server thread and the test's thread
 * share one State, whose records and handler are read and changed under its mutex. The raw
 * listeners need no thread, since the kernel completes or drops their connections by the state of
 * the accept queue.
 */
#include "support/http_stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace tavix::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using common::Awaitable;

namespace {

// Completions hand back their error code in a tuple instead of throwing, so a vanished client ends
// its session through a plain co_return.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower is undefined for a negative char, which a byte
           // above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Chunk sizes go on the wire in hexadecimal: a chunk of 26 bytes is announced as "1a".
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

// When a header was sent more than once, the first one in order of arrival is returned.
std::optional<std::string> StandInRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

StandInAnswer json_answer(std::string body, int status) {
  StandInAnswer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = std::move(body);
  return answer;
}

// Lives on the heap behind a unique_ptr, so the raw pointer held by the thread and the coroutines
// stays valid until the destructor resets it.
struct HttpStandIn::State {
  asio::io_context ioc;  // first member: destroyed last, with the coroutines it still holds
  tcp::acceptor acceptor{ioc};
  // This and use_tls are set before the thread starts and not changed afterwards, so sessions read
  // them without the mutex.
  std::optional<ssl::context> tls;
  bool use_tls = false;

  // Guards the members below it; mutable so that the const getters can lock it.
  mutable std::mutex mutex;
  StandInHandler handler;
  std::vector<StandInRequest> requests;
  std::vector<std::string> server_names;
  int accepted = 0;
  int closed = 0;

  // Records the request before calling the handler, so a handler or test that looks sees it
  // already counted. The handler is copied and called outside the lock, so it may itself use
  // requests() or set_handler() without a deadlock. It runs on the server thread: while it blocks,
  // no other connection makes progress.
  StandInAnswer answer_for(const StandInRequest& request) {
    StandInHandler h;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      h = handler;
    }
    return h ? h(request) : json_answer("{}");
  }
};

namespace {

using State = HttpStandIn::State;

// Waits `seconds` in short slices; returns false as soon as the client has closed the
// connection (so a session whose client went away ends without waiting out its delay).
template <class Stream>
Awaitable<bool> pause(Stream& stream, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const int fd = beast::get_lowest_layer(stream).socket().native_handle();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < end) {
    char byte;
    // MSG_PEEK leaves a waiting byte in the socket for the parser or the TLS layer. A result of 0
    // means the client closed its side; EAGAIN means it is still there and has sent nothing. With
    // a delay of 0 the loop is skipped and the client is not checked.
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) co_return false;
    // The last slice is cut to the time left: a pause of 12 ms waits about 5, 5 and 2 ms.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(5), std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          end - std::chrono::steady_clock::now())));
    co_await timer.async_wait(kUseTuple);
  }
  co_return true;
}

// async_write finishes when all bytes are written or an error occurs, so false means the
// connection can no longer be used.
template <class Stream>
Awaitable<bool> send(Stream& stream, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kUseTuple);
  co_return !ec;
}

// Serves one connection: requests one after another until either side closes.
template <class Stream>
Awaitable<void> serve(State* state, Stream& stream, int connection) {
  // Outlives the parser of each request, so bytes of a next request that arrived with this one are
  // kept for the next round.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Lifts Beast's default body limit, which would otherwise fail large uploads.
    parser.body_limit(boost::none);
    // Lets one put() go on from the header into the body.
    parser.eager(true);
    StandInRequest request;
    request.connection = connection;
    for (;;) {
      while (buffer.size() > 0 && !parser.is_done()) {
        error_code ec;
        const auto used = parser.put(buffer.data(), ec);
        // Takes just the bytes the parser used, so two requests received in one read keep separate
        // raw texts. Must come before consume(), which drops them from the buffer.
        request.raw.append(static_cast<const char*>(buffer.data().data()), used);
        buffer.consume(used);
        // Not a failure: the unparsed bytes stay in the buffer, and the read below adds to them.
        if (ec == http::error::need_more) break;
        if (ec) co_return;
        if (used == 0) break;
      }
      if (parser.is_done()) break;
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(65536), kUseTuple);
      buffer.commit(n);
      // The usual end of a kept-alive connection; a request cut off halfway also ends here and is
      // not recorded.
      if (ec) co_return;
    }
    auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // The decoded body: for a chunked request the chunk framing appears in raw but not here.
    request.body = message.body();

    const StandInAnswer answer = state->answer_for(request);
    if (!co_await pause(stream, answer.delay)) co_return;
    // Comes after the recording and the delay, so a dropped request still counts in requests().
    if (answer.drop) co_return;
    if (answer.raw) {
      if (!co_await send(stream, *answer.raw)) co_return;
      if (answer.close_after) co_return;
      continue;
    }
    std::string reason = answer.reason;
    if (reason.empty()) reason = std::string(http::obsolete_reason(static_cast<http::status>(answer.status)));
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
    // A Content-Length or Transfer-Encoding among these would be sent beside the one added below.
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    // Chunks take precedence: body and until_eof are not looked at when there are any.
    if (!answer.chunks.empty()) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      if (!co_await send(stream, head)) co_return;
      for (const auto& [delay, chunk] : answer.chunks) {
        if (!co_await pause(stream, delay)) co_return;
        // "hello" goes out as "5\r\nhello\r\n". An empty chunk would read as the end of the body,
        // since size 0 is the terminator.
        if (!co_await send(stream, hex(chunk.size()) + "\r\n" + chunk + "\r\n")) co_return;
      }
      if (!co_await send(stream, "0\r\n\r\n")) co_return;
    } else {
      if (!answer.until_eof) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
      head += "\r\n";
      if (!co_await send(stream, head + answer.body)) co_return;
      // Without a length, closing the connection is what tells the client that the body is
      // complete.
      if (answer.until_eof) co_return;
    }
    if (answer.close_after) co_return;
  }
}

// Errors of the shutdown are ignored because the client may have gone first. The count rises after
// the close, so a test that sees it knows the socket is closed. Over TLS this closes the TCP layer
// directly, with no TLS closing message.
void finish(State* state, beast::tcp_stream& plain) {
  error_code ignored;
  plain.socket().shutdown(tcp::socket::shutdown_both, ignored);
  plain.close();
  std::lock_guard lock(state->mutex);
  ++state->closed;
}

Awaitable<void> session(State* state, tcp::socket socket, int connection) {
  if (!state->use_tls) {
    beast::tcp_stream stream(std::move(socket));
    co_await serve(state, stream, connection);
    finish(state, stream);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *state->tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kUseTuple);
  // A failed handshake adds no server name but still counts as a closed connection through
  // finish().
  if (!ec) {
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(state->mutex);
      state->server_names.emplace_back(name ? name : "");
    }
    co_await serve(state, stream, connection);
  }
  finish(state, beast::get_lowest_layer(stream));
}

Awaitable<void> accept_loop(State* state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    int number;
    {
      std::lock_guard lock(state->mutex);
      // Numbers start at 1 and follow the order of acceptance; the session stamps this number on
      // each of its requests.
      number = ++state->accepted;
    }
    asio::co_spawn(state->ioc, session(state, std::move(socket), number), asio::detached);
  }
}

}  // namespace

// The socket is listening before the constructor returns, so a client may connect at once. A bad
// certificate or a failed bind throws before the thread exists.
HttpStandIn::HttpStandIn(StandInHandler handler, std::optional<StandInTls> tls) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  if (tls) {
    state_->use_tls = true;
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls->cert_file.string());
    state_->tls->use_private_key_file(tls->key_file.string(), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Must be spawned before the thread calls run(), which would return at once with no work; the
  // pending accept then keeps it going.
  asio::co_spawn(state_->ioc, accept_loop(state_.get()), asio::detached);
  thread_ = std::thread([state = state_.get()] { state->ioc.run(); });
}

HttpStandIn::~HttpStandIn() {
  // The order matters: stop() makes run() return, join() waits for a handler still running, and
  // then the state can be destroyed with no thread using it.
  state_->ioc.stop();
  thread_.join();
  state_.reset();  // closes every connection still open
}

std::uint16_t HttpStandIn::port() const { return state_->acceptor.local_endpoint().port(); }

std::string HttpStandIn::url(std::string_view path) const {
  return std::string(state_->use_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

// Applies from the next request on; one being answered already has its copy of the old handler.
void HttpStandIn::set_handler(StandInHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<StandInRequest> HttpStandIn::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t HttpStandIn::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

int HttpStandIn::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

int HttpStandIn::connections_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::vector<std::string> HttpStandIn::server_names() const {
  std::lock_guard lock(state_->mutex);
  return state_->server_names;
}

// The condition runs on the caller's thread without the mutex held, so it may call the getters. It
// is checked at least once, even with a limit of 0.
bool HttpStandIn::wait_until(const std::function<bool()>& condition, double limit) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace {

// A TCP socket listening on 127.0.0.1 with `backlog`, at a port the system picks (`port`).
int listen_on_loopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so bind() has the system pick one, and getsockname() then writes the
  // chosen port back into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot set up a loopback listener");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The accept queue of the listening socket `fd`: the connections queued, and its backlog.
std::pair<unsigned, unsigned> accept_queue(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // On failure the queue reads as empty with backlog 0, which accept_queue_full() takes as not
  // full.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {0, 0};
  return {info.tcpi_unacked, info.tcpi_sacked};  // what TCP_INFO tells of a listening socket
}

// Whether the accept queue of the listening socket `fd` is full (the kernel's own test).
bool accept_queue_full(int fd) {
  const auto [queued, backlog] = accept_queue(fd);
  // Strictly greater, as the kernel admits one connection more than the backlog: with backlog 0,
  // one queued connection makes 1 > 0, which is full.
  return queued > backlog;
}

}  // namespace

SilentListener::SilentListener() { fd_ = listen_on_loopback(64, port_); }

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

int SilentListener::connections_waiting() const { return static_cast<int>(accept_queue(fd_).first); }

FullListener::FullListener() {
  fd_ = listen_on_loopback(0, port_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  // Connections of its own until the queue is full; one that does not complete was already
  // turned away by a full queue.
  for (int i = 0; i < 16 && !accept_queue_full(fd_); ++i) {
    // Non-blocking, so that a connect the kernel drops costs at most the one-second poll below
    // instead of hanging the constructor.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (filler < 0) break;
    fillers_.push_back(filler);
    if (::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) break;
    pollfd ready{filler, POLLOUT, 0};
    if (::poll(&ready, 1, 1000) <= 0) break;
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(filler, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
      // arrivals() compares these with peer ports to tell the listener's own connections from a
      // client's.
      filler_ports_.push_back(ntohs(local.sin_port));
    }
  }
  // Decides success whichever way the loop ended. The destructor does not run when a constructor
  // throws, so the sockets are released here.
  if (!accept_queue_full(fd_)) {
    release();
    throw std::runtime_error("cannot fill the accept queue of a listener");
  }
}

FullListener::~FullListener() { release(); }

// The listening socket is blocking, so this waits if the queue is empty. The accepted socket is
// kept open until release().
void FullListener::open() {
  const int fd = ::accept(fd_, nullptr, nullptr);  // one of its own, queued since the start
  if (fd >= 0) accepted_.push_back(fd);
}

std::pair<int, std::string> FullListener::arrivals() {
  int count = 0;
  std::string bytes;
  for (;;) {
    pollfd ready{fd_, POLLIN, 0};
    // A zero timeout asks whether a connection is queued, so the blocking accept() below is not
    // entered on an empty queue.
    if (::poll(&ready, 1, 0) != 1) break;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (fd < 0) break;
    accepted_.push_back(fd);
    if (std::find(filler_ports_.begin(), filler_ports_.end(), ntohs(peer.sin_port)) != filler_ports_.end()) continue;
    ++count;
    char buffer[4096];
    // Reads until nothing more is waiting or the peer has closed; the bytes of several clients are
    // joined in the order they were accepted.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return {count, bytes};
}

// Serves both the destructor and a failed constructor; the cleared lists and the -1 make a
// repeated call do nothing.
void FullListener::release() {
  for (const int fd : accepted_) ::close(fd);
  accepted_.clear();
  for (const int filler : fillers_) ::close(filler);
  fillers_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ClosedPort::ClosedPort(const char* host) : host_(host) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Read before close(), which may overwrite errno.
    const std::string reason = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot hold a closed port on " + host_ + ": " + reason);
  }
  port_ = ntohs(addr.sin_port);  // bound, never listened: the port refuses connections
}

ClosedPort::~ClosedPort() { ::close(fd_); }

// Works in three steps: a self-signed CA, a server key with its signing request, and the server
// certificate signed by the CA. `dir` must exist, and its path must hold no single quote, since
// the commands quote it that way.
TestPki make_test_pki(const std::filesystem::path& dir, const std::string& subject_alt_names) {
  TestPki pki{dir / "ca.crt", dir / "server.crt", dir / "server.key"};
  const std::string d = dir.string();
  {
    // The inner scope closes the file, so its text is on disk before openssl reads it.
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=" << subject_alt_names << "\n"
        << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  // -nodes leaves the keys unencrypted, so openssl does not stop to ask for a passphrase.
  const std::string curve = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::vector<std::string> commands = {
      "openssl req -x509" + curve + " -keyout '" + d + "/ca.key' -out '" + d +
          "/ca.crt' -days 2 -subj '/CN=Tavix Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
          " -addext 'keyUsage=critical,keyCertSign,cRLSign'",
      "openssl req" + curve + " -keyout '" + d + "/server.key' -out '" + d +
          "/server.csr' -subj '/CN=tavix-test-server'",
      "openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.crt' -CAkey '" + d +
          "/ca.key' -CAcreateserial -out '" + d + "/server.crt' -days 2 -extfile '" + d + "/server.ext'",
  };
  for (const auto& command : commands) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("openssl failed: " + command);
    }
  }
  return pki;
}

}  // namespace tavix::test
