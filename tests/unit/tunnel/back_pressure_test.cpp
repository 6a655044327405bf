// Back-pressure on the relay: frames whose requests 1C has not answered yet are bounded
// in bytes; above the bound the connector stops reading from the relay until answers
// drain, and every frame is still answered.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <string>

#include "common/async.hpp"
#include "common/json.hpp"
#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"
#include "support/tunnel_test_support.hpp"
#include "support/ws_stand_in.hpp"
#include "tunnel/tunnel_client.hpp"

namespace tavix::tunnel {
namespace {

using common::Awaitable;
using common::Json;
using test::HttpStandIn;
using test::json_answer;
using test::StandInRequest;
using test::WsPeer;
using test::WsStandIn;

constexpr int kFrames = 12;
constexpr std::size_t kPadding = 20000;  // bytes of each frame beyond its few members

TEST(BackPressure, ReadingPausesAboveTheBoundAndResumesWithNothingDropped) {
  test::ScopedConfigDir config_dir;
  boost::asio::io_context io;
  // A slow 1C: each answer takes a fifth of a second, so frames pile up unless reading pauses.
  HttpStandIn onec([](const StandInRequest& r) {
    if (r.target.ends_with("/health")) return json_answer(R"({"status": "ok"})");
    auto answer = json_answer(R"({"jsonrpc": "2.0", "id": 1, "result": {}})");
    answer.delay = 0.2;
    return answer;
  });

  std::shared_ptr<TunnelClient> client;
  std::map<std::string, int> answered;  // request_id -> answers
  std::size_t most_in_flight = 0;
  auto relay_script = [&](WsPeer& peer) -> Awaitable<void> {
    co_await peer.read_request();
    co_await peer.accept();
    co_await peer.read();  // hello
    const std::string padding(kPadding, 'x');
    for (int i = 0; i < kFrames; ++i) {
      Json frame{{"type", "rpc"},
                 {"request_id", "r-" + std::to_string(i)},
                 {"request", {{"id", i}, {"method", "tools/call"}, {"params", {{"pad", padding}}}}}};
      co_await peer.send_text(common::json_ascii(frame));
    }
    for (int i = 0; i < kFrames; ++i) {
      auto text = co_await peer.read();
      if (!text) break;
      ++answered[common::parse_json(*text)["request_id"].get<std::string>()];
      most_in_flight = std::max(most_in_flight, client->inflight_bytes());
    }
    client->stop_dialing();  // the loop ends after this connection
    co_await peer.close(1000);
  };
  WsStandIn relay(io.get_executor(), relay_script);

  TunnelClientArgs args;
  args.config = test::tunnel_config("acme", onec.url(), "noauth");
  args.config.tunnel_ping_interval = 3600;
  args.tunnel_url = relay.url();
  TunnelClientDeps deps;
  deps.max_inflight_bytes = 2 * kPadding + kPadding / 2;  // two and a half frames
  client = std::make_shared<TunnelClient>(io.get_executor(), std::move(args), std::move(deps));

  test::run_sync(io, [](std::shared_ptr<TunnelClient> c, WsStandIn& r) -> Awaitable<void> {
    co_await c->run();
    co_await c->stop();
    co_await r.finished();
    r.stop();  // nothing more to accept: the loop can run out of work
  }(client, relay));

  ASSERT_EQ(answered.size(), static_cast<std::size_t>(kFrames));
  for (const auto& [id, count] : answered) EXPECT_EQ(count, 1) << id;
  EXPECT_GE(client->read_pauses(), 1u);
  EXPECT_EQ(client->inflight_bytes(), 0u);
  // Never more than the bound plus the frame that crossed it was held.
  EXPECT_LE(most_in_flight, 3 * (kPadding + 200));
  // Without the pause all frames would have reached 1C at once, each on a connection of its
  // own; with it at most three were waiting for 1C at a time.
  EXPECT_LE(onec.connections_accepted(), 3);
  EXPECT_TRUE(relay.script_errors().empty());
}

}  // namespace
}  // namespace tavix::tunnel
