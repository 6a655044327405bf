/*
 * Builds the OpenSSL client context and then ties single connections to the peer they should
 * reach. The context carries the trust anchors and protocol limits; the connection step adds the
 * expected name or address and has to run before the handshake. After a failed handshake, the
 * verification result can be turned into text.
 */
#include "common/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <stdexcept>
#include <string>
#include <utility>

#include "build_config.hpp"

namespace tavix::common {

namespace ssl = boost::asio::ssl;

CaFileError::CaFileError(std::filesystem::path file_, std::string reason_)
    : std::runtime_error("cannot load CA file " + file_.string() + ": " + reason_),
      file(std::move(file_)),
      reason(std::move(reason_)) {}

std::shared_ptr<ssl::context> make_tls_client_context(const TlsClientOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  ctx->set_verify_mode(ssl::verify_peer);
  if (options.min_tls12) SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  auto load = [&](const std::filesystem::path& file) {
    boost::system::error_code ec;
    ctx->load_verify_file(file.string(), ec);
    if (ec) throw CaFileError(file, ec.message());
  };
  // Both loads add to the same trust store, so the extra file extends the bundle and does not
  // replace it.
  load(tavix::build::kCaBundle);
  if (!options.extra_ca_file.empty()) load(options.extra_ca_file);
  return ctx;
}

void configure_tls_connection(ssl_st* ssl, std::string_view host) {
  // The OpenSSL calls need a NUL-terminated string, which a string_view does not promise.
  const std::string name(host);
  boost::system::error_code ec;
  // Parsing serves only to classify: an error means `name` is no IP literal and is handled as a
  // host name.
  boost::asio::ip::make_address(name, ec);
  // `param` stays owned by `ssl` and must not be freed here.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ec) {
    // A host name: announce it (SNI) and require the certificate to name it.
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) throw std::runtime_error("cannot send TLS server name " + name);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1) throw std::runtime_error("cannot set TLS host name " + name);
  } else if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    throw std::runtime_error("cannot set TLS peer address " + name);
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
}

std::string tls_verify_failure(const ssl_st* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return "";
  return X509_verify_cert_error_string(result);
}

}  // namespace tavix::common
