// The shared TLS client set-up: the peer checks a connection gets from
// configure_tls_connection, proven by in-memory handshakes against a test CA, and the
// set-ups OpenSSL refuses.

#include "common/tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"

namespace tavix::common {
namespace {

namespace fs = std::filesystem;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslFree>;

struct HandshakeResult {
  bool accepted = false;
  std::string verify_failure;  // tls_verify_failure of the client
  std::string server_name;     // the SNI the server saw, "" when none
  bool operator==(const HandshakeResult&) const = default;
};

std::ostream& operator<<(std::ostream& out, const HandshakeResult& r) {
  return out << "{accepted=" << r.accepted << ", verify_failure='" << r.verify_failure << "', server_name='"
             << r.server_name << "'}";
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    pki_ = new test::TestPki(test::make_test_pki(dir_->path(),
                                                 "DNS:exact.example.test,DNS:rel*.example.test,IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  // A client made by make_tls_client_context (trusting the test CA) and set up for `host`
  // shakes hands, through a memory BIO pair, with a server holding the test certificate.
  static HandshakeResult handshake(const std::string& host) {
    auto client_context = make_tls_client_context(TlsClientOptions{pki_->ca_cert, true});
    SslCtxPtr server_context(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(server_context.get(), pki_->server_cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(server_context.get(), pki_->server_key.c_str(), SSL_FILETYPE_PEM), 1);
    SslPtr client(SSL_new(client_context->native_handle()));
    SslPtr server(SSL_new(server_context.get()));
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    EXPECT_EQ(BIO_new_bio_pair(&client_end, 0, &server_end, 0), 1);
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_bio(server.get(), server_end, server_end);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    configure_tls_connection(client.get(), host);

    HandshakeResult result;
    auto pending = [](SSL* ssl, int rc) {
      const int error = SSL_get_error(ssl, rc);
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    };
    for (int round = 0; round < 20; ++round) {
      const int c = SSL_do_handshake(client.get());
      const int s = SSL_do_handshake(server.get());
      if (c == 1 && s == 1) {
        result.accepted = true;
        break;
      }
      if ((c != 1 && !pending(client.get(), c)) || (s != 1 && !pending(server.get(), s))) break;
    }
    result.verify_failure = tls_verify_failure(client.get());
    const char* name = SSL_get_servername(server.get(), TLSEXT_NAMETYPE_host_name);
    result.server_name = name ? name : "";
    return result;
  }

  static test::TempDir* dir_;
  static test::TestPki* pki_;
};

test::TempDir* TlsTest::dir_ = nullptr;
test::TestPki* TlsTest::pki_ = nullptr;

TEST_F(TlsTest, PeerIsCheckedAgainstTheNameOrAddressWithoutPartialWildcards) {
  struct Case {
    std::string host;
    HandshakeResult expected;
  };
  const std::vector<Case> cases = {
      {"exact.example.test", {true, "", "exact.example.test"}},
      {"relay.example.test", {false, "hostname mismatch", "relay.example.test"}},  // only a partial wildcard names it
      {"other.example.test", {false, "hostname mismatch", "other.example.test"}},
      {"127.0.0.1", {true, "", ""}},  // an address: no SNI, the certificate's IP entry is checked
      {"127.0.0.2", {false, "IP address mismatch", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(handshake(c.host), c.expected) << c.host;
}

TEST_F(TlsTest, SetUpThatOpenSslRefusesIsReported) {
  struct Case {
    std::string host;
    std::string text;
  };
  const std::vector<Case> cases = {
      // 256 characters: longer than a server name may be.
      {std::string(251, 'a') + ".test", "cannot send TLS server name aaaa"},
      // An IPv6 address with a zone: the socket takes it, the certificate check cannot.
      {"fe80::1%1", "cannot set TLS peer address fe80::1%1"},
  };
  auto context = make_tls_client_context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    SslPtr ssl(SSL_new(context->native_handle()));
    EXPECT_THAT([&] { configure_tls_connection(ssl.get(), c.host); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StartsWith(c.text)));
  }
}

TEST_F(TlsTest, CaFileThatCannotBeLoadedIsNamedWithTheReason) {
  test::write_text(dir_->path() / "garbage.pem", "not a certificate\n");
  for (const fs::path& file : {dir_->path() / "missing.pem", dir_->path() / "garbage.pem"}) {
    SCOPED_TRACE(file.string());
    try {
      make_tls_client_context(TlsClientOptions{file, false});
      ADD_FAILURE() << "no error";
    } catch (const CaFileError& e) {
      EXPECT_EQ(e.file, file);
      EXPECT_FALSE(e.reason.empty());
      EXPECT_EQ(std::string(e.what()), "cannot load CA file " + file.string() + ": " + e.reason);
    }
  }
  // The extra file adds to the bundle: a context from it and the test CA's file loads.
  EXPECT_NE(make_tls_client_context(TlsClientOptions{pki_->ca_cert, false}), nullptr);
}

}  // namespace
}  // namespace tavix::common
