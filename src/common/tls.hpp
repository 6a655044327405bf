#pragma once
// TLS client set-up shared by every TLS client of the program: the context (peers
// verified against the CA bundle plus an optional extra CA file) and the per-connection
// SNI and host name or address check.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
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

// A CA file could not be loaded into a client context; `file` names it, `reason` says why.
class CaFileError : public std::runtime_error {
 public:
  CaFileError(std::filesystem::path file, std::string reason);
  std::filesystem::path file;
  std::string reason;
};

// A client context that verifies the peer's chain against the CA bundle alone (not the
// system's default paths) plus `extra_ca_file`. Throws CaFileError when a CA file cannot
// be loaded.
std::shared_ptr<boost::asio::ssl::context> make_tls_client_context(const TlsClientOptions& options = {});

// Prepares one connection for `host` (a name or an IP literal without brackets): SNI for
// names, and verification of the certificate against the name (no partial wildcards) or
// the address. Throws std::runtime_error when OpenSSL refuses any of it.
void configure_tls_connection(ssl_st* ssl, std::string_view host);

// Why a handshake failed: the peer verification result when it failed, else "".
std::string tls_verify_failure(const ssl_st* ssl);

}  // namespace tavix::common
