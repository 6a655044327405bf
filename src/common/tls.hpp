#pragma once
// TLS client contexts: peers verified against the CA bundle (plus an optional extra
// CA file), and per-connection set-up of SNI and host name verification.

#include <filesystem>
#include <memory>
#include <string_view>

struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace tavix::common {

struct TlsClientOptions {
  // Trusted in addition to the CA bundle (tavix::build::kCaBundle); tests pass their own CA.
  std::filesystem::path extra_ca_file;
  bool min_tls12 = false;
};

// A client context that verifies the peer's chain. Throws std::runtime_error when
// a CA file cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> make_tls_client_context(const TlsClientOptions& options = {});

// Prepares one connection for `host` (a name or an IP literal without brackets):
// SNI for names, and verification of the certificate against the name or address.
void configure_tls_connection(ssl_st* ssl, std::string_view host);

// Why a handshake failed: the peer verification result when it failed, else "".
std::string tls_verify_failure(const ssl_st* ssl);

}  // namespace tavix::common
