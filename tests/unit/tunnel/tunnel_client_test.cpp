// The tunnel client object: what the constructor makes of its arguments, the relay TLS
// context, the orderly stop, and the mapping of a failed 1C call to its category text.

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http_errors.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"
#include "onec/onec_client.hpp"
#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"
#include "support/tunnel_test_support.hpp"
#include "support/user_store_fixture.hpp"
#include "tunnel/tunnel_client.hpp"
#include "users/user_store.hpp"

namespace tavix::tunnel {
namespace {

namespace fs = std::filesystem;
using common::Awaitable;
using common::Json;
using common::Level;

// Serves as a directory name as well: the constructor test looks for audit.log under <config
// dir>/acme.
const std::string kInstance = "acme";
// Compared word for word with the captured log, so a change to the client's wording has to be
// repeated here.
const std::string kNotWss = "URL туннеля не WSS - соединение будет незашифрованным!";

// Closes 1C clients as the stop asks, except that closing `failing` throws `text`.
struct CloseScript {
  // Matched by address, so it can be set only once the clients exist. While it is null, every
  // close goes through.
  onec::OneCClient* failing = nullptr;
  std::string text;
  // Filled in the order in which the closes finished, which lets the stop test check that order
  // too.
  std::vector<onec::OneCClient*> closed;
};

// The script is taken by value so that the coroutine frame holds its own reference while the close
// is suspended. As the body is a coroutine, the throw does not leave the call itself: it reaches
// whoever awaits the result.
Awaitable<void> scripted_close(std::shared_ptr<CloseScript> script, onec::OneCClient* client) {
  if (client == script->failing) throw std::runtime_error(script->text);
  co_await client->close();
  // Reached only after close() has completed, so a client whose close threw never appears in the
  // list.
  script->closed.push_back(client);
}

// Whether the context's trust store accepts the certificate in `pem_file`.
bool trusts(boost::asio::ssl::context& ctx, const fs::path& pem_file) {
  // A file that cannot be opened or parsed gives false, the same answer as a certificate the store
  // rejects.
  BIO* bio = BIO_new_file(pem_file.c_str(), "r");
  if (!bio) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return false;
  X509_STORE_CTX* store_ctx = X509_STORE_CTX_new();
  // The store is borrowed from the SSL context and must not be freed here. The null chain means no
  // intermediates are supplied, so the issuer has to be found in the store itself.
  X509_STORE_CTX_init(store_ctx, SSL_CTX_get_cert_store(ctx.native_handle()), cert, nullptr);
  const bool ok = X509_verify_cert(store_ctx) == 1;
  // Freed before the certificate, because the verification context still refers to it.
  X509_STORE_CTX_free(store_ctx);
  X509_free(cert);
  return ok;
}

// Gives each test its own configuration directory and its own io_context. Building a client runs
// nothing by itself: asynchronous work proceeds only while a test drives io_ through run_sync.
// Members are destroyed in reverse order, so work still queued in io_ is dropped before the
// directory object goes away.
class TunnelClientTest : public ::testing::Test {
 protected:
  // Default deps leave the client with its own behaviour; the stop tests pass a close hook or a
  // short 1C time-out instead.
  std::shared_ptr<TunnelClient> make_client(TunnelClientArgs args, TunnelClientDeps deps = {}) {
    return std::make_shared<TunnelClient>(io_.get_executor(), std::move(args), std::move(deps));
  }
  // Fills in only the configuration and the tunnel URL. The optional arguments keep their
  // defaults, so a test sets just the ones it is about.
  static TunnelClientArgs args_for(std::string tunnel_url) {
    TunnelClientArgs args;
    args.config = test::tunnel_config(kInstance, "http://localhost:8080/base");
    args.tunnel_url = std::move(tunnel_url);
    return args;
  }

  test::ScopedConfigDir config_dir_;
  boost::asio::io_context io_;
};

// ---- construction ----

TEST_F(TunnelClientTest, ConstructorFillsTheFieldsFromItsArguments) {
  const Json a = {{"url", "wss://a.relay.example/ws/tunnel"}, {"kind", "primary"}, {"weight", 2}};
  TunnelClientArgs full = args_for("wss://first.relay.example/ws/tunnel");
  // Four different numbers, so a timing copied into the wrong field fails a comparison below.
  full.config.tunnel_reconnect_delay = 7;
  full.config.tunnel_max_reconnect_delay = 70;
  full.config.tunnel_ping_interval = 31;
  full.config.tunnel_ping_timeout = 11;
  full.tunnel_token = "relay-token";
  full.connection_id = "conn-1";
  full.connection_secret = "secret-1";
  full.pool = Pool{a};
  full.fallback_url = "wss://fallback.relay.example/ws/tunnel";
  full.activation_url = "https://api.tavix.example/tunnel";
  auto client = make_client(full);
  EXPECT_EQ(client->tunnel_url(), "wss://first.relay.example/ws/tunnel");
  EXPECT_EQ(client->tunnel_token(), "relay-token");
  EXPECT_EQ(client->connection_id(), "conn-1");
  EXPECT_EQ(client->connection_secret(), "secret-1");
  EXPECT_EQ(client->pool(), Pool{a});
  EXPECT_EQ(client->fallback_url(), "wss://fallback.relay.example/ws/tunnel");
  EXPECT_EQ(client->activation_url(), "https://api.tavix.example/tunnel");
  const TunnelTimings timings = client->timings();
  EXPECT_EQ(timings.reconnect_delay, 7);
  EXPECT_EQ(timings.max_reconnect_delay, 70);
  EXPECT_EQ(timings.ping_interval, 31);
  EXPECT_EQ(timings.ping_timeout, 11);
  // The test sets neither of these two intervals, so they show what the client has without being
  // told.
  EXPECT_EQ(timings.keep_warm_interval, 120);
  EXPECT_EQ(timings.secret_rotation_interval, 43200);
  EXPECT_FALSE(client->ca_file().has_value());
  EXPECT_FALSE(client->running());
  // No 1C client exists yet: connect_to_1c creates the shared one and get_client_for_user the
  // cached ones, so construction alone opens nothing towards 1C.
  EXPECT_EQ(client->onec_client(), nullptr);
  EXPECT_TRUE(client->user_clients().empty());
  EXPECT_EQ(client->user_store(), nullptr);
  EXPECT_EQ(client->ws(), nullptr);
  EXPECT_EQ(client->dial_failure_memory().consecutive_dial_failures, 0);
  EXPECT_TRUE(client->dial_failure_memory().last_failed_urls.empty());
  EXPECT_EQ(client->dial_failure_memory().consecutive_empty_tunnel_lists, 0);
  EXPECT_EQ(client->dial_failure_memory().next_tunnel_list_allowed_at, 0.0);
  EXPECT_FALSE(client->keep_warm_task().valid());
  // The audit log of the instance is ready from the start.
  EXPECT_TRUE(fs::exists(config_dir_.path() / kInstance / "audit.log"));

  struct Case {
    const char* name;
    std::optional<Pool> pool;
    std::string fallback;
    std::string expected_fallback;
  };
  for (const Case& c : {Case{"absent pool, empty fallback", std::nullopt, "", "wss://t.relay.example/ws"},
                        Case{"empty pool", Pool{}, "", "wss://t.relay.example/ws"},
                        Case{"fallback given", std::nullopt, "wss://f.relay.example/ws", "wss://f.relay.example/ws"}}) {
    SCOPED_TRACE(c.name);
    TunnelClientArgs args = args_for("wss://t.relay.example/ws");
    args.pool = c.pool;
    args.fallback_url = c.fallback;
    auto bare = make_client(std::move(args));
    EXPECT_TRUE(bare->pool().empty());
    EXPECT_EQ(bare->fallback_url(), c.expected_fallback);
    EXPECT_EQ(bare->activation_url(), "");
    EXPECT_EQ(bare->tunnel_token(), "");
    EXPECT_EQ(bare->connection_secret(), "");
  }
}

// ---- the relay TLS context ----

TEST_F(TunnelClientTest, UrlThatIsNotWssGetsNoContextAndAWarningEveryTime) {
  for (const std::string url : {"ws://relay.example/ws/tunnel", "WSS://relay.example/ws/tunnel",
                                "https://relay.example/ws/tunnel", " wss://relay.example/ws/tunnel", ""}) {
    SCOPED_TRACE(url);
    auto client = make_client(args_for(url));
    // Started after construction so that only lines from building the context are compared.
    common::LogCapture capture;
    EXPECT_EQ(client->_create_ssl_context(), nullptr);
    // The second call shows that the warning is repeated for each attempt, not logged once per
    // client.
    EXPECT_EQ(client->_create_ssl_context(), nullptr);
    EXPECT_EQ(test::lines_at(capture, Level::WARNING), (std::vector<std::string>{kNotWss, kNotWss}));
  }
}

// Builds two contexts for the same URL and offers both the same server certificate. The first has
// no CA file and must refuse it, the second names the issuing CA and must accept it; peer
// verification and the TLS 1.2 minimum hold for both.
TEST_F(TunnelClientTest, VerifiedContextTrustsTheBundleAndAnExtraCaFile) {
  test::TempDir dir;
  const auto pki = test::make_test_pki(dir.path(), "DNS:relay.example");

  auto plain = make_client(args_for("wss://relay.example/ws/tunnel"));
  common::LogCapture plain_capture;
  auto ctx = plain->_create_ssl_context();
  ASSERT_NE(ctx, nullptr);
  // The verify mode is a set of bits, so only the peer bit is compared and further flags would not
  // fail the test.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->native_handle()), TLS1_2_VERSION);
  // The same file is accepted by the pinned context further down, which shows that this refusal
  // comes from the trust store and not from an unreadable certificate.
  EXPECT_FALSE(trusts(*ctx, pki.server_cert));
  EXPECT_TRUE(plain_capture.messages("tunnel_client").empty());

  TunnelClientArgs args = args_for("wss://relay.example/ws/tunnel");
  args.ca_file = pki.ca_cert.string();
  auto pinned = make_client(std::move(args));
  // Opened after the plain context was built, so the one INFO line expected below belongs to the
  // CA file alone.
  common::LogCapture capture;
  auto pinned_ctx = pinned->_create_ssl_context();
  ASSERT_NE(pinned_ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_mode(pinned_ctx->native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(pinned_ctx->native_handle()), TLS1_2_VERSION);
  EXPECT_TRUE(trusts(*pinned_ctx, pki.server_cert));
  EXPECT_EQ(test::lines_at(capture, Level::INFO),
            std::vector<std::string>{"Certificate pinning включён с CA: " + pki.ca_cert.string()});
  EXPECT_TRUE(test::lines_at(capture, Level::WARNING).empty());
}

// Covers two ways to fail, a path that does not exist and a file that exists but holds no
// certificate. Both must log one ERROR line and throw, so the caller gets no context that lacks
// the requested CA.
TEST_F(TunnelClientTest, CaFileThatCannotBeLoadedIsLoggedAndThrown) {
  test::TempDir dir;
  test::write_text(dir / "garbage.pem", "not a certificate\n");
  for (const fs::path& path : {dir / "missing.pem", dir / "garbage.pem"}) {
    SCOPED_TRACE(path.string());
    TunnelClientArgs args = args_for("wss://relay.example/ws/tunnel");
    args.ca_file = path.string();
    auto client = make_client(std::move(args));
    common::LogCapture capture;
    // Any exception type passes; what is fixed is that the call does not return a context.
    EXPECT_ANY_THROW(client->_create_ssl_context());
    const auto errors = test::lines_at(capture, Level::ERROR);
    // An ASSERT, because the lines below index errors[0].
    ASSERT_EQ(errors.size(), 1u);
    const std::string head = "Не удалось загрузить CA файл " + path.string() + ": ";
    // rfind with position 0 tests for a prefix. Only the client's own part of the message is
    // compared, since the rest is the text of the underlying error.
    EXPECT_EQ(errors[0].rfind(head, 0), 0u) << errors[0];
    EXPECT_GT(errors[0].size(), head.size()) << "the error's text follows";
    // The line announcing that pinning is on must not appear when the file failed to load.
    EXPECT_TRUE(test::lines_at(capture, Level::INFO).empty());
  }
}

// ---- stop ----

TEST_F(TunnelClientTest, StopClosesEveryClientEvenWhenOneFailsToClose) {
  // The shared client of the start-up check and two users' cached clients.
  test::HttpStandIn onec([](const test::StandInRequest&) { return test::json_answer(R"({"status": "ok"})"); });
  test::TempDir dir;
  auto store = test::make_user_store(dir.path(), kInstance);
  test::ScopedStoreProvider provider(*store);
  const std::string u1 = store->add_user("Петров", "petrov", "pw-1").user_id;
  const std::string u2 = store->add_user("Сидорова", "sidorova", "pw-2").user_id;
  // The empty text checks that the warning is written even when the exception says nothing: the
  // line then simply ends in "...: ".
  for (const std::string text : {"сокет занят", ""}) {
    SCOPED_TRACE("error text '" + text + "'");
    auto script = std::make_shared<CloseScript>();
    TunnelClientDeps deps;
    // The hook owns a reference to the script, while the test keeps another and fills in the
    // failing client later. Both see the same object.
    deps.close_onec_client = [script](onec::OneCClient& c) { return scripted_close(script, &c); };
    TunnelClientArgs args = args_for("wss://relay.example/ws/tunnel");
    args.config = test::tunnel_config(kInstance, onec.url("/base"));
    auto client = make_client(std::move(args), std::move(deps));
    ASSERT_TRUE(test::run_sync(io_, client->connect_to_1c()));
    // Holding shared pointers keeps the three clients alive after stop() has emptied the user
    // cache, so their state and addresses can still be checked.
    const auto shared = client->onec_client();
    const auto first = test::run_sync(io_, client->get_client_for_user(u1));
    const auto second = test::run_sync(io_, client->get_client_for_user(u2));
    ASSERT_TRUE(shared && first && second);
    ASSERT_EQ(client->user_clients().size(), 2u);
    // Only now is the address known; the hook reads it when stop() runs.
    script->failing = first.get();
    script->text = text;
    // Without this running() would be false already, and the check after the stop would prove
    // nothing.
    client->start_background_tasks();
    ASSERT_TRUE(client->running());

    // Begins right before the stop, so lines from connecting and starting are not counted.
    common::LogCapture capture;
    test::run_sync(io_, client->stop());
    EXPECT_FALSE(client->running());
    // User ids are shortened to their first eight characters in both log lines. The failed close
    // is reported as a warning and does not keep the second user's client from being closed.
    EXPECT_EQ(test::lines_at(capture, Level::WARNING),
              std::vector<std::string>{"Ошибка закрытия клиента " + u1.substr(0, 8) + "...: " + text});
    // One line only: closing the shared client writes no DEBUG line of its own.
    EXPECT_EQ(test::lines_at(capture, Level::DEBUG),
              std::vector<std::string>{"Закрыт клиент для пользователя: " + u2.substr(0, 8) + "..."});
    // The shared client is closed before the users' clients, and the failing one is missing
    // because its close threw.
    EXPECT_EQ(script->closed, (std::vector<onec::OneCClient*>{shared.get(), second.get()}));
    EXPECT_TRUE(shared->client()->is_closed());
    EXPECT_TRUE(second->client()->is_closed());
    EXPECT_TRUE(client->user_clients().empty());
    EXPECT_EQ(client->onec_client(), shared);  // left referring to the closed client
    // The final message must be the very last record, after the lines about single clients.
    const auto records = capture.handler().records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().message, "Туннель-клиент остановлен");
    EXPECT_EQ(records.back().level, Level::INFO);
  }
}

TEST_F(TunnelClientTest, StopOfAClientThatNeverRanAndASecondStop) {
  TunnelClientArgs args = args_for("wss://relay.example/ws/tunnel");
  // Nothing answers at this address, so the start-up check fails while still leaving a shared
  // client behind for stop() to close.
  const test::ClosedPort closed;
  args.config = test::tunnel_config(kInstance, "http://" + closed.address() + "/base");
  auto client = make_client(std::move(args));
  EXPECT_FALSE(test::run_sync(io_, client->connect_to_1c()));  // the start-up check created it and failed
  const auto shared = client->onec_client();
  ASSERT_NE(shared, nullptr);
  common::LogCapture capture;
  test::run_sync(io_, client->stop());
  EXPECT_TRUE(shared->client()->is_closed());
  // The shared client is still referenced after the first stop, so this call meets one that is
  // already closed. It must get through without a warning and log its final line again.
  test::run_sync(io_, client->stop());
  EXPECT_EQ(test::lines_at(capture, Level::INFO),
            (std::vector<std::string>{"Туннель-клиент остановлен", "Туннель-клиент остановлен"}));
  EXPECT_TRUE(test::lines_at(capture, Level::WARNING).empty());
}

// Spawns frames that hang on 1C, stops the client while they wait, and then checks that no trace
// of them is left in the audit log or the error log.
TEST_F(TunnelClientTest, StopCancelsFrameTasksBeforeTheyWriteAnything) {
  // A 1C that takes requests and never answers: without the stop, each frame would end
  // with a time-out after half a second and write its audit record and error line.
  test::SilentListener silent_onec;
  TunnelClientArgs args = args_for("wss://relay.example/ws/tunnel");
  args.config = test::tunnel_config(kInstance, "http://127.0.0.1:" + std::to_string(silent_onec.port()), "noauth");
  TunnelClientDeps deps;
  // Also bounds the start-up check below, which waits on the same silent server.
  deps.onec_timeout = 0.5;
  auto client = make_client(std::move(args), std::move(deps));
  EXPECT_FALSE(test::run_sync(io_, client->connect_to_1c()));  // its check timed out; the client stays
  ASSERT_NE(client->onec_client(), nullptr);
  common::LogCapture capture;
  // All three frames carry the same request_id and still count as three tasks, so the id is not
  // used to merge them.
  for (int i = 0; i < 3; ++i) {
    client->spawn_frame(R"({"type": "rpc", "request_id": "r", "request": {"id": 1, "method": "tools/list"}})");
  }
  // Counted before the io_context runs again: a frame is registered when it is spawned, not when
  // it first executes.
  EXPECT_EQ(client->running_frame_tasks(), 3u);
  // The client comes in as a parameter, which the coroutine frame keeps. A capture would live in
  // the lambda object instead and could be gone after the first suspension.
  auto scenario = [](std::shared_ptr<TunnelClient> c) -> Awaitable<void> {
    co_await common::sleep_for(0);  // the frames start and wait for 1C
    co_await c->stop();
  };
  test::run_sync(io_, scenario(client));  // runs until nothing is left: no frame outlives the stop
  EXPECT_EQ(client->running_frame_tasks(), 0u);
  // The start-up check leaves no audit entry either, so zero covers both it and the cancelled
  // frames.
  EXPECT_EQ(client->audit_log().entry_count(), 0);
  EXPECT_TRUE(test::lines_at(capture, Level::ERROR).empty());
  EXPECT_EQ(test::lines_at(capture, Level::INFO).back(), "Туннель-клиент остановлен");
}

// ---- error categories ----

TEST(SanitizeErrorTest, CategoryComesFromTheErrorsKindAndTextInOrder) {
  // The categories are tried in the order listed here and the first match wins. "404 then 500"
  // therefore gives not found, and "401: user not found" gives authentication.
  const std::string connect = "Нет подключения к 1С";
  const std::string timeout = "Превышено время ожидания 1С";
  const std::string auth = "Ошибка аутентификации 1С";
  const std::string not_found = "Метод не найден в 1С";
  const std::string internal = "Внутренняя ошибка 1С";
  const std::string other = "Ошибка выполнения запроса";
  using common::TimeoutKind;
  struct Case {
    const char* name;
    // An exception_ptr lets one table hold unrelated types, down to the plain int 42, which has no
    // text to search and ends in the general category.
    std::exception_ptr error;
    std::string category;
  };
  // Contains "connect", "401" (inside port 8401) and "500" on purpose. If the URL took part in the
  // matching, the 404 and 503 rows would come out as connection errors; they show that the status
  // decides.
  const std::string odd_url = "http://erp.example:8401/connect500/hs/mcp/rpc";
  // Read, write and pool time-outs are recognised by their kind, so a pool time-out stays a
  // time-out even when its text says "connection". A connect time-out is judged by text alone: "no
  // answer in 300 s" matches nothing and gives the general category. Text is matched without
  // regard to case, Cyrillic included.
  const std::vector<Case> cases = {
      {"connect error kind", std::make_exception_ptr(common::ConnectError("Name or service not known", odd_url)),
       connect},
      {"'disconnected' holds connect", std::make_exception_ptr(std::runtime_error("Server disconnected")), connect},
      {"connect before timeout",
       std::make_exception_ptr(std::runtime_error("Connect timeout while waiting for 1C")), connect},
      {"read time-out kind",
       std::make_exception_ptr(common::HttpTimeoutError(TimeoutKind::read, "no data for 300 s", "")), timeout},
      {"write time-out kind",
       std::make_exception_ptr(common::HttpTimeoutError(TimeoutKind::write, "stalled for 300 s", "")), timeout},
      {"connect time-out counts by its text only",
       std::make_exception_ptr(common::HttpTimeoutError(TimeoutKind::connect, "no answer in 300 s", "")), other},
      {"pool time-out kind",
       std::make_exception_ptr(common::HttpTimeoutError(TimeoutKind::pool, "no free slot in 300 s", "")), timeout},
      {"pool time-out whose text says connection",
       std::make_exception_ptr(common::HttpTimeoutError(
           TimeoutKind::pool, "pool timeout: no free connection within 300 s", odd_url)),
       timeout},
      {"runtime's time-out",
       std::make_exception_ptr(boost::system::system_error(boost::asio::error::timed_out)), timeout},
      {"'TIMEOUT' in capitals", std::make_exception_ptr(std::runtime_error("Read TIMEOUT")), timeout},
      {"401 at an odd URL",
       std::make_exception_ptr(common::HttpStatusError(401, "Unauthorized", "POST", odd_url)), auth},
      {"404 at an odd URL", std::make_exception_ptr(common::HttpStatusError(404, "Not Found", "POST", odd_url)),
       not_found},
      {"500 at an odd URL",
       std::make_exception_ptr(common::HttpStatusError(500, "Internal Server Error", "POST", odd_url)), internal},
      {"503 at an odd URL",
       std::make_exception_ptr(common::HttpStatusError(503, "Service Unavailable", "POST", odd_url)), other},
      {"json-rpc not found",
       std::make_exception_ptr(common::JsonRpcError("JSON-RPC ошибка -32601: Method not found")), not_found},
      {"Cyrillic capitals", std::make_exception_ptr(std::runtime_error("ОШИБКА АУТЕНТИФИКАЦИИ")), auth},
      {"unauthorized", std::make_exception_ptr(std::runtime_error("Unauthorized access")), auth},
      {"auth before not found", std::make_exception_ptr(std::runtime_error("401: user not found")), auth},
      {"not found before internal", std::make_exception_ptr(std::runtime_error("404 then 500")), not_found},
      {"internal server error", std::make_exception_ptr(std::runtime_error("Internal Server Error")), internal},
      {"anything else", std::make_exception_ptr(std::runtime_error("Expecting value: line 1 column 1")), other},
      {"not a std::exception", std::make_exception_ptr(42), other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_sanitize_error(c.error), c.category) << c.name;
  }
  // The function also accepts the exception object directly and must give the same category as for
  // the wrapped one.
  EXPECT_EQ(_sanitize_error(common::HttpStatusError(401, "Unauthorized", "POST", odd_url)), auth);
}

}  // namespace
}  // namespace tavix::tunnel
