// The relay WebSocket connection against an in-process stand-in relay: upgrade headers and
// refusals, how each end of a connection is reported, keep-alive, one write at a time, our
// close, message size limit, TLS checks, dial failures and cancellation, and the relay's name
// lookup (a stop never waits for it; its failures keep their texts).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "support/held_lookups.hpp"
#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"
#include "support/waits.hpp"
#include "support/ws_stand_in.hpp"
#include "tunnel/relay_connection.hpp"
#include "tunnel/relay_errors.hpp"

namespace tavix::tunnel {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using common::sleep_for;
using common::Task;
using test::WsPeer;
using test::WsStandIn;

// The next receive, which must end the connection: what it was ended with (nothing when a
// message came instead).
Awaitable<std::optional<ConnectionClosed>> closed_by_next_receive(RelayConnection& connection) {
  // A co_return is allowed inside the handler, so the caught object is copied into the result
  // here. Two outcomes give nothing: a message that arrived, and a normal close, for which
  // receive() returns nullopt instead of throwing. An exception of another type goes on to the
  // caller and ends the test body.
  try {
    co_await connection.receive();
  } catch (const ConnectionClosed& e) {
    co_return e;
  }
  co_return std::nullopt;
}

// Runs `body` on `io` until it ends (for up to test::kRunLimit seconds, longer than any wait
// in a body, so that a wait that runs out says what it waited for), then stops the stand-ins
// and lets the loop drain (up to 20 s). The loop must run out of work by itself: a
// connection that was closed or dropped leaves no timer, read or pinger behind.
void drive(asio::io_context& io, Awaitable<void> body, std::vector<WsStandIn*> servers = {}) {
  // Both locals are written by the completion handler, which runs inside the io.run_... calls
  // below and so on this same thread; no lock is needed.
  bool finished = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    finished = true;
    error = e;
    for (auto* server : servers) server->stop();
  });
  // The cast cuts the limit to whole seconds. The deadline is fixed once, before the loop, so a
  // body that keeps the loop busy with small steps cannot push it back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(test::kRunLimit));
  // One handler at a time, so that `finished` is looked at after each. A return of 0 means the
  // deadline passed or the loop ran out of work; in the second case a body that waits for
  // something that can no longer happen is reported at once and not after the whole limit.
  while (!finished && io.run_one_until(deadline) > 0) {
  }
  ASSERT_TRUE(finished) << "the test body did not finish within " << test::kRunLimit << " s";
  io.run_for(std::chrono::seconds(20));  // the drain: it ends as soon as nothing is left
  // An io_context is stopped by itself when its outstanding work falls to zero, while run_for that
  // merely ran out of time leaves it not stopped. That difference is what tells a clean end from a
  // leftover timer or read.
  EXPECT_TRUE(io.stopped()) << "work was left on the loop after the body ended";
  for (auto* server : servers) {
    for (const auto& e : server->script_errors()) ADD_FAILURE() << "stand-in script failed: " << e;
  }
  // The body's exception goes last, so leftover work and script failures are still reported when
  // the body threw too.
  if (error) std::rethrow_exception(error);
}

// The base options of the tests here. Both limits are short enough to keep a failing test brief; a
// test that is about a limit, the keep-alive or the message size overrides just those fields.
RelayConnectOptions options_for(const std::string& url) {
  RelayConnectOptions options;
  options.url = url;
  options.open_timeout = 5;
  options.close_timeout = 2;
  return options;
}

// Reads until the client ends the connection.
Awaitable<void> read_to_end(WsPeer& peer) {
  for (;;) {
    auto message = co_await peer.read();
    if (!message) break;
  }
}

// The usual start of a script. Tests that look at the request, refuse it or leave it unanswered do
// these steps themselves.
Awaitable<void> accept(WsPeer& peer) {
  co_await peer.read_request();
  co_await peer.accept();
}

// ---------------------------------------------------------------------------------------------
// Upgrade

TEST(RelayConnection, UpgradeSendsTheExtraHeadersInOrderWithHostAndResource) {
  asio::io_context io;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<int> client_close;
  auto script = [&](WsPeer& peer) -> Awaitable<void> {
    // The target and headers are there once the request was read, so they are copied before the
    // upgrade is answered. The copies go to the test's locals because they are compared after the
    // loop has drained.
    co_await peer.read_request();
    target = peer.target();
    headers = peer.headers();
    co_await peer.accept();
    co_await read_to_end(peer);
    // Read after read_to_end: the client's code exists only once its close frame has come.
    client_close = peer.client_close_code();
  };
  WsStandIn server(io.get_executor(), script);
  // Deliberately not in alphabetical order.
  const std::vector<std::pair<std::string, std::string>> extra = {
      {"X-Zeta", "z"}, {"Authorization", "Bearer tok-1"}, {"X-Connection-Id", "conn-7"}, {"X-Alpha", "a"}};
  int close_code = 0;
  // The coroutine reaches its captures through the lambda object, not through copies in its own
  // frame. The lambda is therefore a named local that lives until drive() has returned; the same
  // holds for the bodies and scripts in the other tests.
  auto body = [&]() -> Awaitable<void> {
    auto options = options_for(server.url("127.0.0.1", "/ws/tunnel?instance=a%20b&x=1"));
    options.headers = extra;
    auto connection = co_await RelayConnection::open(options);
    EXPECT_TRUE(connection->is_open());
    EXPECT_EQ(connection->close_code(), 0);
    co_await connection->close();
    co_await server.finished();
    close_code = connection->close_code();
  };
  drive(io, body(), {&server});

  EXPECT_EQ(target, "/ws/tunnel?instance=a%20b&x=1");
  std::vector<std::pair<std::string, std::string>> ours;
  std::string host;
  for (const auto& [name, value] : headers) {
    // Picks out the extra headers and leaves those the WebSocket handshake adds itself. The order
    // in which they arrived is kept, so the comparison below checks order as well as content.
    if (name == "Authorization" || name.starts_with("X-")) ours.emplace_back(name, value);
    if (name == "Host") host = value;
  }
  EXPECT_EQ(ours, extra);
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server.port()));
  // Our headers come after the standard ones.
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers.back(), extra.back());
  EXPECT_EQ(client_close, 1000);
  EXPECT_EQ(close_code, 1000);  // the relay's echo of our close
}

TEST(RelayConnection, RefusedUpgradeCarriesTheHttpStatus) {
  for (int status : {401, 403, 502}) {
    SCOPED_TRACE(status);
    asio::io_context io;
    auto script = [&](WsPeer& peer) -> Awaitable<void> {
      co_await peer.read_request();
      co_await peer.refuse(status);
    };
    WsStandIn server(io.get_executor(), script);
    std::optional<int> refused;
    auto body = [&]() -> Awaitable<void> {
      // Just the one exception type is caught. A different error comes out of drive() and fails
      // the test, and an upgrade that went through leaves `refused` empty, which the comparison
      // rejects.
      try {
        co_await RelayConnection::open(options_for(server.url()));
      } catch (const HandshakeRefused& e) {
        refused = e.status;
      }
    };
    drive(io, body(), {&server});
    EXPECT_EQ(refused, status);
  }
}

// ---------------------------------------------------------------------------------------------
// How a connection ends

struct CloseCase {
  std::optional<int> relay_code;  // nullopt: a close frame without code
  std::string reason;
  // The same as the code sent, or 1005 when the close frame had none; 1005 is a code that is
  // reported locally and does not travel in a frame.
  int expected_code;
  // Whether receive() ends with nullopt (1000, 1001 and 1005 in the table) or throws
  // ConnectionClosed (1011 and 4001).
  bool normal;
};

TEST(RelayConnection, RelayCloseCodesEndReceiveNormallyOrWithConnectionClosed) {
  const std::vector<CloseCase> cases = {
      {1000, "bye", 1000, true},
      {1001, "going away", 1001, true},
      {std::nullopt, "", 1005, true},
      {1011, "internal error", 1011, false},
      {4001, "", 4001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_code);
    asio::io_context io;
    auto script = [&](WsPeer& peer) -> Awaitable<void> {
      co_await accept(peer);
      co_await peer.send_text("first");
      // The length is given because the first byte is NUL: built from the literal alone, the
      // string would be empty. The bytes are not valid UTF-8 either, so this fits a binary message
      // and not a text one.
      co_await peer.send_binary(std::string("\0\x01\xff", 3));
      co_await peer.close(c.relay_code, c.reason);
    };
    WsStandIn server(io.get_executor(), script);
    auto body = [&]() -> Awaitable<void> {
      // receive(): the messages, then nullopt for a normal close, ConnectionClosed otherwise.
      auto connection = co_await RelayConnection::open(options_for(server.url()));
      auto first = co_await connection->receive();
      auto binary = co_await connection->receive();
      EXPECT_EQ(first, "first");
      EXPECT_EQ(binary, std::string("\0\x01\xff", 3));
      for (int attempt = 0; attempt < 2; ++attempt) {  // the end is reported again on a later call
        std::optional<ConnectionClosed> closed;
        // Preset to a text, so that the nullopt expected for a normal close has to come from
        // receive() itself. Had the variable started empty, a call that threw would look the same
        // as a normal end.
        std::optional<std::string> message = "not reached";
        try {
          message = co_await connection->receive();
        } catch (const ConnectionClosed& e) {
          closed = e;
        }
        if (c.normal) {
          EXPECT_EQ(message, std::nullopt);
          EXPECT_FALSE(closed);
        } else {
          EXPECT_TRUE(closed && closed->code == c.expected_code && closed->reason == c.reason)
              << (closed ? closed->what() : "no ConnectionClosed");
        }
      }
      EXPECT_FALSE(connection->is_open());
      EXPECT_EQ(connection->close_code(), c.expected_code);
      EXPECT_EQ(connection->close_reason(), c.reason);
      // Sending on the ended connection reports the relay's code and reason.
      std::optional<ConnectionClosed> send_error;
      try {
        // A send fails after a normal close too: for code 1000 receive() above returned nullopt,
        // yet this throws ConnectionClosed with 1000 and "bye".
        co_await connection->send_text("late answer");
      } catch (const ConnectionClosed& e) {
        send_error = e;
      }
      EXPECT_TRUE(send_error && send_error->code == c.expected_code && send_error->reason == c.reason);
      co_await connection->close();

      // receive_for(): every close, a normal one included, is a ConnectionClosed.
      auto second = co_await RelayConnection::open(options_for(server.url()));
      auto first_again = co_await second->receive_for(5);
      auto binary_again = co_await second->receive_for(5);
      EXPECT_EQ(first_again, "first");
      EXPECT_EQ(binary_again, std::string("\0\x01\xff", 3));
      std::optional<int> closed_code;
      try {
        // With nothing left but the close, this must throw before its 5 s are over. A time-out
        // would leave as another error or leave closed_code empty, and either fails the test.
        co_await second->receive_for(5);
      } catch (const ConnectionClosed& e) {
        closed_code = e.code;
      }
      EXPECT_EQ(closed_code, c.expected_code);
      co_await second->close();
    };
    drive(io, body(), {&server});
  }
}

TEST(RelayConnection, TcpDroppedWithoutCloseFrameIs1006) {
  asio::io_context io;
  auto script = [&](WsPeer& peer) -> Awaitable<void> {
    co_await accept(peer);
    co_await peer.send_text("one");
    // Ends the TCP connection with no close frame. The text sent just before it must still be
    // delivered; the loss is reported by the receive after that. Code 1006 stands for an end
    // without a close frame and is likewise made up locally, hence the empty reason.
    peer.drop();
  };
  WsStandIn server(io.get_executor(), script);
  std::optional<ConnectionClosed> closed;
  auto body = [&]() -> Awaitable<void> {
    auto connection = co_await RelayConnection::open(options_for(server.url()));
    auto one = co_await connection->receive();
    EXPECT_EQ(one, "one");
    closed = co_await closed_by_next_receive(*connection);
    co_await connection->close();
  };
  drive(io, body(), {&server});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1006);
  EXPECT_EQ(closed->reason, "");
}

TEST(RelayConnection, OversizedMessageEndsTheConnectionWith1009) {
  asio::io_context io;
  std::optional<int> client_close;
  auto script = [&](WsPeer& peer) -> Awaitable<void> {
    co_await accept(peer);
    co_await peer.send_text(std::string(64, 'a'));  // exactly the limit: delivered
    // One byte over the limit of 64 set in the body. The client must refuse it and send its own
    // close, which is why the script reads on afterwards: that is how it learns the code 1009.
    co_await peer.send_text(std::string(65, 'b'));
    co_await read_to_end(peer);
    client_close = peer.client_close_code();
  };
  WsStandIn server(io.get_executor(), script);
  std::optional<ConnectionClosed> closed;
  auto body = [&]() -> Awaitable<void> {
    auto options = options_for(server.url());
    // Set before open(), since the limit is part of the connect options. 64 bytes pass and 65 do
    // not, so the pair of messages pins the limit as inclusive.
    options.max_message_size = 64;
    auto connection = co_await RelayConnection::open(options);
    auto at_limit = co_await connection->receive();
    EXPECT_EQ(at_limit, std::string(64, 'a'));
    closed = co_await closed_by_next_receive(*connection);
    co_await connection->close();
    // The client's view is complete already; this wait is for the script, which has yet to store
    // the close code it was sent.
    co_await server.finished();
  };
  drive(io, body(), {&server});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1009);
  EXPECT_EQ(client_close, 1009);  // the relay was told why
}

// ---------------------------------------------------------------------------------------------
// Keep-alive

TEST(RelayConnection, RelayThatStopsAnsweringPingsIsDetectedAs1006) {
  asio::io_context io;
  auto script = [&](WsPeer& peer) -> Awaitable<void> {
    co_await accept(peer);
    co_await sleep_for(3600);  // reads nothing, so pings get no pong
  };
  WsStandIn server(io.get_executor(), script);
  std::optional<ConnectionClosed> closed;
  auto body = [&]() -> Awaitable<void> {
    auto options = options_for(server.url());
    // With these values the end should come after roughly 0.4 s: a ping once 0.2 s have passed,
    // then 0.2 s without a pong. close_timeout is short as well because this relay would not
    // answer a close frame either.
    options.ping_interval = 0.2;
    options.ping_timeout = 0.2;
    options.close_timeout = 0.2;
    auto connection = co_await RelayConnection::open(options);
    // No time limit is given here. If the missing pongs went unnoticed, the receive would wait on
    // until drive() gives up and reports that the body did not finish.
    closed = co_await closed_by_next_receive(*connection);
    EXPECT_FALSE(connection->is_open());
    co_await connection->close();
  };
  drive(io, body(), {&server});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1006);
  EXPECT_EQ(closed->reason, "");
}

TEST(RelayConnection, PausedReadingSendsNoPingAndRunsNoPongTimeOutUntilResumed) {
  asio::io_context io;
  auto script = [&](WsPeer& peer) -> Awaitable<void> {
    co_await accept(peer);
    co_await sleep_for(3600);  // reads nothing, so pings get no pong
  };
  WsStandIn server(io.get_executor(), script);
  bool open_while_paused = false;
  std::optional<ConnectionClosed> closed;
  auto body = [&]() -> Awaitable<void> {
    auto options = options_for(server.url());
    options.ping_interval = 0.05;
    options.ping_timeout = 0.05;
    options.close_timeout = 0.2;
    auto connection = co_await RelayConnection::open(options);
    // Paused before the first interval of 0.05 s is over, so no ping is on its way when the pause
    // begins.
    connection->pause_reading(true);
    try {
      // 0.6 s is twelve intervals of 0.05 s, and a single unanswered ping would end the connection
      // after about 0.1 s. How this wait ends is not checked here; is_open() below tells whether
      // the connection survived it.
      co_await connection->receive_for(0.6);  // many ping intervals and time-outs long
    } catch (const RelayError&) {
    }
    open_while_paused = connection->is_open();
    connection->pause_reading(false);  // pings go on, unanswered: the time-out ends it
    // The counterpart of the first half: it shows that the connection stayed open because of the
    // pause and not because the keep-alive was off.
    closed = co_await closed_by_next_receive(*connection);
    co_await connection->close();
  };
  drive(io, body(), {&server});
  EXPECT_TRUE(open_while_paused);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1006);
}

TEST(RelayConnection, AnsweredPingsKeepTheConnectionOpen) {
  asio::io_context io;
  int pings = 0;
  auto script = [&](WsPeer& peer) -> Awaitable<void> {
    co_await accept(peer);
    co_await read_to_end(peer);
    pings = peer.pings_received();
  };
  WsStandIn server(io.get_executor(), script);
  std::optional<std::string> timeout_type;
  bool open_after = false;
  auto body = [&]() -> Awaitable<void> {
    auto options = options_for(server.url());
    options.ping_interval = 0.02;
    // Shorter than the wait of 0.6 s below, which the test depends on: if the pong to the first
    // ping, sent at about 0.02 s, were missed, the connection would end at about 0.32 s and
    // receive_for() would not reach its time-out.
    options.ping_timeout = 0.3;
    auto connection = co_await RelayConnection::open(options);
    try {
      co_await connection->receive_for(0.6);
    } catch (const RelayError& e) {
      timeout_type = e.type_name;
    }
    open_after = connection->is_open();
    co_await connection->close();
    co_await server.finished();
  };
  drive(io, body(), {&server});
  EXPECT_EQ(timeout_type, "TimeoutError");
  EXPECT_TRUE(open_after);
  // Some 30 pings fit into 0.6 s at this interval, but a busy machine may manage far fewer. Two
  // are enough to show that pinging goes on after the first pong.
  EXPECT_GE(pings, 2);
}

TEST(RelayConnection, RelayPingsAreAnsweredWithoutTheCaller) {
  asio::io_context io;
  // Starts at -1 so that a script that never got to the count is not mistaken for one that counted
  // no pongs.
  int pongs = -1;
  std::optional<std::string> answer;
  auto script = [&](WsPeer& peer) -> Awaitable<void> {
    co_await accept(peer);
    co_await peer.ping("relay-ping");
    co_await peer.send_text("go");
    // The client answered the ping before it read "go", so the pong precedes "after".
    answer = co_await peer.read();
    pongs = peer.pongs_received();
    co_await read_to_end(peer);
  };
  WsStandIn server(io.get_executor(), script);
  auto body = [&]() -> Awaitable<void> {
    auto connection = co_await RelayConnection::open(options_for(server.url()));
    // The test sends no pong of its own. Answering the ping is left to the connection while this
    // receive is pending, and the caller sees just the text "go".
    auto go = co_await connection->receive();
    EXPECT_EQ(go, "go");
    co_await connection->send_text("after");
    co_await connection->close();
    co_await server.finished();
  };
  drive(io, body(), {&server});
  EXPECT_EQ(answer, "after");
  EXPECT_EQ(pongs, 1);
}

// ---------------------------------------------------------------------------------------------
// Receiving with a time limit, writing one at a time

TEST(RelayConnection, ReceiveForTimesOutWithoutLosingTheNextMessage) {
  asio::io_context io;
  auto script = [&](WsPeer& peer) -> Awaitable<void> {
    co_await accept(peer);
    auto go = co_await peer.read();
    // "late" goes out in answer to "go" and not on a timer, so nothing can arrive during the
    // client's first wait and its time-out is certain, however slow the machine is.
    if (go == "go") co_await peer.send_text("late");
    co_await read_to_end(peer);
  };
  WsStandIn server(io.get_executor(), script);
  std::optional<RelayError> timeout;
  std::optional<std::string> late;
  auto body = [&]() -> Awaitable<void> {
    auto connection = co_await RelayConnection::open(options_for(server.url()));
    try {
      // Must give up its wait without breaking the read below it. A read that was cut off halfway
      // would close the stream or swallow the next message, and the receive() after the "go" would
      // then fail or hang.
      co_await connection->receive_for(0.1);
    } catch (const RelayError& e) {
      timeout = e;
    }
    EXPECT_TRUE(connection->is_open());
    co_await connection->send_text("go");
    late = co_await connection->receive();
    co_await connection->close();
  };
  drive(io, body(), {&server});
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->type_name, "TimeoutError");
  // The time-out carries its type name and no text, which is why the name is compared as well.
  EXPECT_STREQ(timeout->what(), "");
  EXPECT_EQ(late, "late");
}

TEST(RelayConnection, ConcurrentSendsArriveWholeAndInCallOrder) {
  // Every other sender first tries to hand its text over at once, as answers do; refused
  // while a ping or another text waits its turn or much is unwritten, it waits like the rest.
  for (bool try_at_once : {false, true}) {
    SCOPED_TRACE(try_at_once ? "every other send tried at once first" : "all sends wait their turn");
    constexpr int kSenders = 20;
    asio::io_context io;
    std::vector<std::string> received;
    auto script = [&](WsPeer& peer) -> Awaitable<void> {
      co_await accept(peer);
      for (;;) {
        auto message = co_await peer.read();
        if (!message) break;
        received.push_back(std::move(*message));
      }
    };
    WsStandIn server(io.get_executor(), script);
    std::vector<std::string> sent;
    for (int i = 0; i < kSenders; ++i) {
      // Large enough that each write spans many socket writes; distinct content per sender.
      sent.push_back(std::to_string(i) + ":" + std::string(200000 + i, static_cast<char>('a' + i)));
    }
    int send_failures = 0;
    int sent_at_once = 0;
    // The connection is passed by value so that each sender's frame holds its own reference. The
    // lambda stands outside the body because its coroutines use its captures until the last sender
    // has ended.
    auto send = [&](std::shared_ptr<RelayConnection> connection, int i) -> Awaitable<void> {
      try {
        // Odd senders try first; for even ones the check stops before the call. A true result
        // means the text was taken over, so the sender must return: going on to send_text() would
        // send it twice. After a refusal the normal way is used.
        if (try_at_once && i % 2 == 1 && connection->try_send_text(sent[i], false)) {
          ++sent_at_once;
          co_return;
        }
        co_await connection->send_text(sent[i]);
      } catch (...) {
        ++send_failures;
      }
    };
    auto body = [&]() -> Awaitable<void> {
      auto options = options_for(server.url());
      options.ping_interval = 0.001;  // pings compete for the stream with the texts
      // Much longer than in the keep-alive tests, because a ping or its pong may have to wait
      // behind large texts, and that delay must not count as a dead relay.
      options.ping_timeout = 5;
      auto connection = co_await RelayConnection::open(options);
      auto executor = co_await asio::this_coro::executor;
      std::vector<Task> senders;
      // Spawned in order of i on one loop, so the senders make their calls in that order too. This
      // is what allows the comparison with `sent` by index: a text tried at once must not overtake
      // an earlier one still waiting.
      for (int i = 0; i < kSenders; ++i) senders.push_back(Task::spawn(executor, send(connection, i)));
      for (auto& sender : senders) co_await sender.wait();
      EXPECT_TRUE(connection->is_open());
      co_await connection->close();
      co_await server.finished();
    };
    drive(io, body(), {&server});
    EXPECT_EQ(send_failures, 0);
    if (try_at_once) {
      // Makes sure the direct way was really taken at least once; if each try were refused, this
      // round would just repeat the first one.
      EXPECT_GT(sent_at_once, 0);
    }
    // An assertion and not an expectation, as the loop below indexes both vectors. The texts are
    // compared inside EXPECT_TRUE so that a difference prints the number of the message and not
    // two texts of 200 kB.
    ASSERT_EQ(received.size(), sent.size());
    for (int i = 0; i < kSenders; ++i) EXPECT_TRUE(received[i] == sent[i]) << "message " << i << " differs";
  }
}

TEST(RelayConnection, ManyAnswersOfOneTurnArriveAsSeparateMessagesInOrder) {
  // Sends made in one turn of the loop leave together; each must still arrive as its own
  // message, whole, in call order, whether it waited for the turn's end or not.
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing. It
    // gives, for the answer's number, the value passed as the second argument of send_text(): in
    // the mixed case false for 0, 3, 6 and so on, true for the others.
    bool (*held)(int);
  };
  const std::vector<Case> cases = {
      {"all wait for the end of the turn", [](int) { return true; }},
      {"every third goes out at once", [](int i) { return i % 3 != 0; }},
      {"none waits", [](int) { return false; }},
  };
  constexpr int kAnswers = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::vector<std::string> received;
    auto script = [&](WsPeer& peer) -> Awaitable<void> {
      co_await accept(peer);
      // Reads exactly as many messages as were sent and then says so. Two answers joined into one
      // message would leave the count short, and "all read" would never be sent.
      for (int i = 0; i < kAnswers; ++i) {
        auto message = co_await peer.read();
        if (!message) co_return;
        received.push_back(std::move(*message));
      }
      co_await peer.send_text("all read");
      co_await read_to_end(peer);
    };
    WsStandIn server(io.get_executor(), script);
    std::vector<std::string> sent;
    for (int i = 0; i < kAnswers; ++i) {
      // Mostly small answers, a few larger than a socket write takes at once.
      std::size_t size = i % 50 == 7 ? 300000 : 20 + static_cast<std::size_t>(i);
      // The length varies too: answer 6 has a fill of 26 bytes, answer 7 one of 300000. Large ones
      // come up six times (7, 57, 107, 157, 207, 257), so small answers are queued both before and
      // after a large one.
      sent.push_back("{\"n\":" + std::to_string(i) + "}" + std::string(size, static_cast<char>('a' + i % 26)));
    }
    int send_failures = 0;
    std::optional<std::string> after;
    auto send = [&](std::shared_ptr<RelayConnection> connection, int i) -> Awaitable<void> {
      try {
        co_await connection->send_text(sent[i], c.held(i));
      } catch (...) {
        ++send_failures;
      }
    };
    auto body = [&]() -> Awaitable<void> {
      auto connection = co_await RelayConnection::open(options_for(server.url()));
      auto executor = co_await asio::this_coro::executor;
      std::vector<Task> senders;
      // The tasks are all spawned before the body waits for the first, so their sends come close
      // together instead of one after another.
      for (int i = 0; i < kAnswers; ++i) senders.push_back(Task::spawn(executor, send(connection, i)));
      for (auto& sender : senders) co_await sender.wait();
      // The body closes only after the relay has confirmed all the messages, so a close cannot be
      // the reason for a missing one.
      after = co_await connection->receive();
      co_await connection->close();
      co_await server.finished();
    };
    drive(io, body(), {&server});
    EXPECT_EQ(send_failures, 0);
    EXPECT_EQ(after, "all read");
    ASSERT_EQ(received.size(), sent.size());
    for (int i = 0; i < kAnswers; ++i) EXPECT_TRUE(received[i] == sent[i]) << "message " << i << " differs";
  }
}

// ---------------------------------------------------------------------------------------------
// Our close

TEST(RelayConnection, OwnCloseEndsAPendingReceiveNormallyAndLaterSendsFail) {
  asio::io_context io;
  std::optional<int> client_close;
  auto script = [&](WsPeer& peer) -> Awaitable<void> {
    co_await accept(peer);
    co_await read_to_end(peer);
    client_close = peer.client_close_code();
  };
  WsStandIn server(io.get_executor(), script);
  bool receive_ended_normally = false;
  std::optional<ConnectionClosed> send_error;
  auto body = [&]() -> Awaitable<void> {
    auto connection = co_await RelayConnection::open(options_for(server.url()));
    // Gets the connection as a parameter, which is kept in the coroutine's frame, so the object
    // stays alive for as long as the receive is pending.
    auto reader = [&](std::shared_ptr<RelayConnection> c) -> Awaitable<void> {
      auto message = co_await c->receive();
      receive_ended_normally = !message.has_value();
    };
    auto pending = Task::spawn(co_await asio::this_coro::executor, reader(connection));
    // Gives the reader time to get into receive(), so that the close meets a receive that is
    // really waiting.
    co_await sleep_for(0.05);
    co_await connection->close();
    // The reader has to be finished before its result is looked at; if close() left the receive
    // hanging, the test would stop here and drive() would report it.
    co_await pending.wait();
    EXPECT_FALSE(connection->is_open());
    EXPECT_EQ(connection->close_code(), 1000);
    try {
      // After our own close a send fails as it does after the relay's, and the code is the 1000 we
      // closed with.
      co_await connection->send_text("after close");
    } catch (const ConnectionClosed& e) {
      send_error = e;
    }
    co_await connection->close();  // again: returns, throws nothing
    co_await server.finished();
  };
  drive(io, body(), {&server});
  EXPECT_TRUE(receive_ended_normally);
  ASSERT_TRUE(send_error);
  EXPECT_EQ(send_error->code, 1000);
  EXPECT_EQ(client_close, 1000);
}

TEST(RelayConnection, OwnCloseUnansweredDropsTheConnectionAfterTheCloseTimeout) {
  asio::io_context io;
  auto script = [&](WsPeer& peer) -> Awaitable<void> {
    co_await accept(peer);
    co_await sleep_for(3600);  // never answers the close frame
  };
  WsStandIn server(io.get_executor(), script);
  std::optional<ConnectionClosed> pending_error;
  int close_code = 0;
  auto body = [&]() -> Awaitable<void> {
    auto options = options_for(server.url());
    // The time close() waits for the relay's answer before it drops the connection. The default of
    // 2 s from options_for() would do as well but would make the test slower.
    options.close_timeout = 0.2;
    auto connection = co_await RelayConnection::open(options);
    auto reader = [&](std::shared_ptr<RelayConnection> c) -> Awaitable<void> {
      try {
        co_await c->receive();
      } catch (const ConnectionClosed& e) {
        pending_error = e;
      }
    };
    auto pending = Task::spawn(co_await asio::this_coro::executor, reader(connection));
    co_await connection->close();
    co_await pending.wait();
    close_code = connection->close_code();
  };
  drive(io, body(), {&server});
  ASSERT_TRUE(pending_error);
  // In contrast to the answered close, the pending receive throws here. Without the relay's close
  // frame the closing handshake is incomplete, so the end counts as 1006 and not as the 1000 we
  // sent.
  EXPECT_EQ(pending_error->code, 1006);
  EXPECT_EQ(close_code, 1006);
}

TEST(RelayConnection, DroppingTheObjectWithoutCloseEndsTheConnection) {
  asio::io_context io;
  bool relay_saw_end = false;
  // Starts at -1 because the expected result is nullopt: the value is right only if the script ran
  // to its end and stored it.
  std::optional<int> client_close = -1;
  auto script = [&](WsPeer& peer) -> Awaitable<void> {
    co_await accept(peer);
    co_await read_to_end(peer);
    relay_saw_end = true;
    client_close = peer.client_close_code();
  };
  WsStandIn server(io.get_executor(), script);
  auto body = [&]() -> Awaitable<void> {
    {
      // The inner block ends the life of the body's only reference to the connection, with no
      // close() before it. It must end before server.finished(), or the relay would wait for an
      // end that never comes.
      auto options = options_for(server.url());
      options.ping_interval = 0.01;  // a running pinger must not keep anything alive
      auto connection = co_await RelayConnection::open(options);
      co_await connection->send_text("hello");
    }
    co_await server.finished();
  };
  drive(io, body(), {&server});
  EXPECT_TRUE(relay_saw_end);
  EXPECT_EQ(client_close, std::nullopt);  // dropped, no close frame
}

// ---------------------------------------------------------------------------------------------
// Cancellation passes through

TEST(RelayConnection, CancellingAnAwaitedOpenOrReceiveEndsItWithOperationAborted) {
  asio::io_context io;
  int sessions = 0;
  auto script = [&](WsPeer& peer) -> Awaitable<void> {
    // Sessions are counted as connections arrive, so the first must belong to the open that gets
    // cancelled. The second one is answered normally and serves the receive part of the test.
    if (++sessions == 1) {
      co_await sleep_for(3600);  // first connection: the upgrade is never answered
      co_return;
    }
    co_await accept(peer);
    auto go = co_await peer.read();
    if (go == "go") co_await peer.send_text("after");
    co_await read_to_end(peer);
  };
  WsStandIn server(io.get_executor(), script);
  std::exception_ptr open_error, receive_error;
  std::optional<std::string> after;
  auto body = [&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto options = options_for(server.url());
    // Far longer than the test takes, so that the open can end by the cancellation alone. With a
    // short limit it might end with a TimeoutError first.
    options.open_timeout = 60;
    auto opener = [&]() -> Awaitable<void> { co_await RelayConnection::open(options); };
    auto open_task = Task::spawn(executor, opener());
    // Cancelled once its connection has reached the stand-in (a cancel before that would
    // leave the first connection to the open after it, which would wait for no answer).
    co_await test::wait_until([&] { return sessions == 1; }, "the first open's connection reaching the stand-in");
    open_task.cancel();
    co_await open_task.wait();
    open_error = open_task.error();

    auto connection = co_await RelayConnection::open(options);
    // Captures `connection` by reference, which is fine because the body waits for the task before
    // it goes on and before the connection goes out of scope.
    auto receiver = [&]() -> Awaitable<void> { co_await connection->receive(); };
    auto receive_task = Task::spawn(executor, receiver());
    co_await sleep_for(0.05);
    receive_task.cancel();
    co_await receive_task.wait();
    receive_error = receive_task.error();
    // The connection is still usable and no message is lost.
    co_await connection->send_text("go");
    after = co_await connection->receive();
    co_await connection->close();
  };
  drive(io, body(), {&server});
  EXPECT_TRUE(common::is_cancellation(open_error));
  EXPECT_TRUE(common::is_cancellation(receive_error));
  EXPECT_EQ(after, "after");
}

// ---------------------------------------------------------------------------------------------
// Dial failures

struct DialFailure {
  std::string url;
  std::string type_name;
  // A part of the error's text, looked for anywhere in it, so that details such as the address
  // dialled need not be spelled out.
  std::string text_part;
};

std::optional<RelayError> open_failure(const std::string& url, double open_timeout = 5,
                                       std::vector<WsStandIn*> servers = {}, asio::io_context* loop = nullptr) {
  asio::io_context own;
  asio::io_context& io = loop ? *loop : own;
  std::optional<RelayError> failure;
  auto body = [&]() -> Awaitable<void> {
    auto options = options_for(url);
    options.open_timeout = open_timeout;
    try {
      auto connection = co_await RelayConnection::open(options);
      // An open that succeeds is a failure of the test. It is recorded here with the URL, and the
      // connection is still closed so that drive() finds no work left.
      ADD_FAILURE() << "opened " << url;
      co_await connection->close();
    } catch (const RelayError& e) {
      failure = e;
    }
  };
  drive(io, body(), servers);
  return failure;
}

TEST(RelayConnection, DialFailuresAreNamedByKind) {
  const test::ClosedPort closed;
  // The last two rows take ports outside 1 to 65535. In the row with 70000 the URL has a user name
  // and password, and the expected text shows the URL without them: credentials must not get into
  // an error message.
  const std::vector<DialFailure> cases = {
      {"ws://" + closed.address() + "/ws", "ConnectionRefusedError", "Connect call failed"},
      {"ws://nonexistent-relay.invalid/ws", "gaierror", ""},
      {"http://127.0.0.1/ws", "InvalidURI", "isn't a valid URI"},
      {"ws:///no-host", "InvalidURI", "isn't a valid URI"},
      {"ws://127.0.0.1:0/ws", "InvalidURI", "ws://127.0.0.1:0/ws isn't a valid URI: port isn't a valid number"},
      {"wss://relay:pw@127.0.0.1:70000/ws", "InvalidURI", "wss://127.0.0.1:70000/ws isn't a valid URI: port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto failure = open_failure(c.url);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->type_name, c.type_name);
    EXPECT_NE(std::string(failure->what()).find(c.text_part), std::string::npos) << failure->what();
  }
}

TEST(RelayConnection, UnansweredUpgradeHitsTheOpenTimeout) {
  asio::io_context io;
  auto script = [&](WsPeer&) -> Awaitable<void> { co_await sleep_for(3600); };
  WsStandIn server(io.get_executor(), script);
  auto failure = open_failure(server.url(), 0.3, {&server}, &io);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->type_name, "TimeoutError");
  EXPECT_STREQ(failure->what(), "");
  // Shows that the TCP connection was made, so the time ran out while waiting for the upgrade and
  // not while connecting.
  EXPECT_EQ(server.connections(), 1);
}

// ---------------------------------------------------------------------------------------------
// The relay's name lookup, in a child whose getaddrinfo asks only the test's nameserver
// (support/held_lookups.hpp)

// What opening the relay came to: "opened", or the type name and text of its RelayError (a
// cancellation goes on to the caller).
Awaitable<void> open_relay(RelayConnectOptions options, std::string* outcome) {
  // The options are taken by value and the result goes through a pointer, so the coroutine depends
  // on nothing of its caller but that one string, which must outlive it. Type name and text are
  // joined by a tab, which keeps an empty text visible as "TimeoutError" and a tab.
  try {
    auto connection = co_await RelayConnection::open(options);
    *outcome = "opened";
    co_await connection->close();
  } catch (const RelayError& e) {
    *outcome = e.type_name + "\t" + e.what();
  }
}

// The port is the same "8080" that the lookup test hands to asio's resolver, so both ask for the
// same thing.
std::string relay_url_for(const std::string& host) { return "ws://" + host + ":8080/ws"; }

// A stop never waits for the relay's name lookup: with the nameserver silent, the open ends at
// once by the caller's cancellation or by its deadline, or still waits as the event loop goes;
// either way the loop's end does not wait for getaddrinfo (which that nameserver would keep
// waiting for minutes), and the child reports at once.
TEST(RelayConnection, AStopNeverWaitsForTheRelaysNameLookup) {
  test::TempDir dir;
  // The three ways in which the wait can end. In the last one neither a cancel nor the deadline
  // comes: the loop is destroyed while the open is pending.
  enum class Stop { cancel, deadline, loop_end };
  struct Case {
    const char* name;
    Stop stop;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"the caller cancelled the open", Stop::cancel, "cancelled"},
      {"the open's deadline", Stop::deadline, "TimeoutError\t"},
      {"the loop went with the open waiting", Stop::loop_end, "still waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = test::run_with_held_lookups(
        dir,
        [&] {
          // Declared outside the block of the loop, because the pending open holds a pointer to it
          // until the loop is destroyed. The text stays as it is if open_relay() never gets to
          // write a result.
          std::string outcome = "still waiting";
          {
            asio::io_context loop;
            test::HeldNameserver nameserver(loop);  // never answers
            // The lambda is a temporary, but it lives until run_sync() has returned, and so do its
            // captures. The open may go on after that; it can, because open_relay() is a plain
            // function that keeps its options in its own frame.
            test::run_sync(loop, [&]() -> Awaitable<void> {
              auto ex = co_await asio::this_coro::executor;
              auto serving = Task::spawn(ex, nameserver.serve());
              auto options = options_for(relay_url_for(test::kLookedUpName));
              // Only the deadline case has a limit it can reach. The 60 s of the others make sure
              // that a TimeoutError cannot stand in for the cancellation or for the open that is
              // still waiting.
              options.open_timeout = c.stop == Stop::deadline ? 0.3 : 60;
              auto open = Task::spawn(ex, open_relay(options, &outcome));
              // getaddrinfo now waits for the answer.
              co_await test::wait_until([&] { return nameserver.queries != 0; },
                                        "the relay's name lookup reaching the name server");
              if (c.stop == Stop::cancel) open.cancel();
              // In the loop_end case waiting would defeat the purpose: the body has to end with
              // the open still pending so that the loop is destroyed under it.
              if (c.stop != Stop::loop_end) {
                co_await open.wait();
                // open_relay() does not catch a cancellation, so it has written nothing and the
                // outcome is named here. After a deadline the text is already there and stays.
                if (common::is_cancellation(open.error())) outcome = "cancelled";
              }
              serving.cancel();
            }());
          }  // the event loop goes here, getaddrinfo still waiting for its answer
          // This line is reached only after the loop's destructor has returned, so "stopped" in
          // the report proves that the destructor did not hang.
          return outcome + "\nstopped";
        },
        10.0);
    // Where the child cannot be set up this way the test is skipped, and since the macro returns,
    // the remaining cases are not tried.
    if (report.skipped) GTEST_SKIP() << *report.skipped;
    EXPECT_EQ(report.text, c.outcome + "\nstopped");
  }
}

// The relay's lookup failures keep the texts asio's resolver gave them, each the same as the
// resolver's own error for the name makes: a name that does not exist and one without
// addresses (getaddrinfo's EAI_NODATA, which the resolver words as EAI_NONAME) are
// "[Errno -2] ...", a failing nameserver "[Errno -3] ...".
TEST(RelayConnection, LookupFailuresKeepTheResolversTexts) {
  test::TempDir dir;
  const auto report = test::run_with_held_lookups(dir, [&] {
    asio::io_context loop;
    test::HeldNameserver nameserver(loop, std::set<std::string>{});  // answers every query at once
    std::string lines;
    test::run_sync(loop, [&]() -> Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto serving = Task::spawn(ex, nameserver.serve());
      // The order of the names is the order of the three lines expected at the end.
      for (const std::string name : {test::kUnknownName, test::kNoAddressName, test::kFailingName}) {
        std::string outcome;
        co_await open_relay(options_for(relay_url_for(name)), &outcome);
        asio::ip::tcp::resolver resolver(ex);
        // The same name is looked up directly with asio in the same child, so both results come
        // from the same nameserver. as_tuple returns the error code as a value where use_awaitable
        // alone would throw.
        auto [ec, results] = co_await resolver.async_resolve(name, "8080", asio::as_tuple(asio::use_awaitable));
        const RelayError before = resolve_error(ec);
        const std::string resolver_text = before.type_name + "\t" + before.what();
        // When both texts agree, just the first is written. When they differ, the resolver's is
        // added to the line, so the failed comparison in the parent shows both.
        lines += outcome + (outcome == resolver_text ? "" : " but the resolver gave " + resolver_text) + "\n";
      }
      serving.cancel();
    }());
    return lines;
  });
  if (report.skipped) GTEST_SKIP() << *report.skipped;
  EXPECT_EQ(report.text,
            "gaierror\t[Errno -2] Name or service not known\n"
            "gaierror\t[Errno -2] Name or service not known\n"
            "gaierror\t[Errno -3] Temporary failure in name resolution\n");
}

// ---------------------------------------------------------------------------------------------
// TLS

// A test CA and two server certificates made with the openssl tool: "localhost" (for the name
// localhost only) and "other" (for relay.other.test only).
class RelayConnectionTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the whole suite, as running openssl for each test would be slow. A pointer and
    // not an object, so that the directory is created and removed at set times and not during
    // static initialisation.
    dir_ = new test::TempDir();
    auto run = [](const std::string& command) {
      std::string full = "cd '" + dir_->path().string() + "' && " + command + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(full.c_str()), 0) << command;
    };
    // Options shared by the CA and the server keys. -nodes leaves the key files without a
    // passphrase, so they can be loaded without asking for one.
    const std::string ec_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The CA comes first because the loop below signs with ca.key. It is self-signed and has to be
    // marked as a CA that may sign certificates, or a chain that ends in it would not be accepted.
    run("openssl req -x509 " + ec_key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Tavix Test CA'" +
        " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    const std::vector<std::pair<std::string, std::string>> certificates = {{"localhost", "DNS:localhost"},
                                                                           {"other", "DNS:relay.other.test"}};
    for (const auto& [name, san] : certificates) {
      // The names a certificate is valid for are in subjectAltName, and the signing step takes
      // them from this file. It must therefore be written before the "openssl x509" command that
      // reads it.
      test::write_text(*dir_ / (name + ".ext"),
                       std::string("subjectAltName=") + san +
                           "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
      run("openssl req " + ec_key + " -keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + name + "'");
      // Signs the request made one line above with the CA's key. For "localhost" this gives
      // localhost.pem, which goes with localhost.key.
      run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " +
          name + ".pem -days 2 -extfile " + name + ".ext");
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Cleared together with the delete, so no dangling pointer stays in the static member.
    dir_ = nullptr;
  }

  static std::shared_ptr<ssl::context> server_context(const std::string& name) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    // The file holds the server's certificate alone, without the CA's. The client has to find the
    // issuer in its own trust store, and that is what the two kinds of client context differ in.
    context->use_certificate_chain_file((*dir_ / (name + ".pem")).string());
    context->use_private_key_file((*dir_ / (name + ".key")).string(), ssl::context::pem);
    return context;
  }

  // A client context trusting the test CA, or only the system's trust store.
  static std::shared_ptr<ssl::context> client_context(bool trust_test_ca) {
    // Just the trust store is chosen here. Neither a verify mode nor a host name is set, although
    // the refusals in the tests below depend on both being checked during open().
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (trust_test_ca) {
      context->load_verify_file((*dir_ / "ca.pem").string());
    } else {
      context->set_default_verify_paths();
    }
    return context;
  }

  static std::optional<RelayError> tls_open_failure(const std::string& cert, const std::string& host,
                                                    bool trust_test_ca) {
    asio::io_context io;
    auto script = [&](WsPeer& peer) -> Awaitable<void> {
      co_await accept(peer);
      co_await read_to_end(peer);
    };
    WsStandIn server(io.get_executor(), script, server_context(cert));
    std::optional<RelayError> failure;
    auto body = [&]() -> Awaitable<void> {
      auto options = options_for(server.url(host));
      options.tls = client_context(trust_test_ca);
      try {
        auto connection = co_await RelayConnection::open(options);
        co_await connection->close();
      } catch (const RelayError& e) {
        failure = e;
      }
    };
    drive(io, body(), {&server});
    EXPECT_EQ(server.tls_failures(), failure ? 1 : 0);
    return failure;
  }

  static test::TempDir* dir_;
};

// Null until SetUpTestSuite() has run; the helpers above dereference it and so work only from
// within the suite's tests.
test::TempDir* RelayConnectionTls::dir_ = nullptr;

TEST_F(RelayConnectionTls, CertificateFromTheTrustedCaIsAcceptedAndSniIsSent) {
  asio::io_context io;
  std::string server_name;
  std::optional<std::string> echoed_by_relay;
  auto script = [&](WsPeer& peer) -> Awaitable<void> {
    // Taken before the upgrade, since the name is sent in the TLS handshake, which is over by the
    // time the script runs.
    server_name = peer.server_name();
    co_await accept(peer);
    auto message = co_await peer.read();
    // The prefix makes the answer different from what was sent, so the client's text must have
    // gone through the relay and back.
    if (message) co_await peer.send_text("echo:" + *message);
    co_await read_to_end(peer);
  };
  WsStandIn server(io.get_executor(), script, server_context("localhost"));
  int close_code = 0;
  auto body = [&]() -> Awaitable<void> {
    auto options = options_for(server.url("localhost"));
    options.tls = client_context(true);
    auto connection = co_await RelayConnection::open(options);
    co_await connection->send_text("over tls");
    echoed_by_relay = co_await connection->receive();
    co_await connection->close();
    co_await server.finished();
    close_code = connection->close_code();
  };
  drive(io, body(), {&server});
  EXPECT_EQ(server_name, "localhost");
  EXPECT_EQ(echoed_by_relay, "echo:over tls");
  EXPECT_EQ(close_code, 1000);
}

TEST_F(RelayConnectionTls, CertificateFromAnUntrustedCaIsRefused) {
  // The certificate and the host fit together here and just the trust is missing, so the error can
  // have no other cause than the unknown CA.
  auto failure = tls_open_failure("localhost", "localhost", false);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->type_name, "SSLCertVerificationError");
  EXPECT_NE(std::string(failure->what()).find("certificate verify failed"), std::string::npos) << failure->what();
}

TEST_F(RelayConnectionTls, CertificateForAnotherHostIsRefused) {
  struct Case {
    std::string cert, host;
  };
  for (const auto& c : {Case{"other", "localhost"}, Case{"localhost", "127.0.0.1"}}) {
    SCOPED_TRACE(c.cert + " at " + c.host);
    auto failure = tls_open_failure(c.cert, c.host, true);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->type_name, "SSLCertVerificationError");
    // The type name is the same as for an untrusted CA; the word "mismatch" in the text is what
    // tells the two refusals apart.
    EXPECT_NE(std::string(failure->what()).find("mismatch"), std::string::npos) << failure->what();
  }
}

}  // namespace
}  // namespace tavix::tunnel
