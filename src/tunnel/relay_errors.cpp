/*
 * Turns Boost error codes into RelayError values and builds the what() texts of the connection's
 * exception types. Each stage of opening has its own function, which first picks out the errors
 * peculiar to that stage; connect, TLS and upgrade errors that remain go to os_error, which
 * separates errno values from the rest. The functions return the error and leave throwing to the
 * caller. They keep no state, but tls_error also reads the verification result held by the SSL
 * object.
 */
#include "tunnel/relay_errors.hpp"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavix::tunnel {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using error_code = boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// An empty reason leaves out the whole suffix: code 1006 with "" gives "WebSocket connection
// closed: code=1006".
std::string closed_text(int code, const std::string& reason) {
  std::string text = "WebSocket connection closed: code=" + std::to_string(code);
  if (!reason.empty()) text += ", reason=" + reason;
  return text;
}

}  // namespace

HandshakeRefused::HandshakeRefused(int status_)
    : std::runtime_error("server rejected WebSocket connection: HTTP " + std::to_string(status_)), status(status_) {}

// The base is initialised before the members, so closed_text reads reason_ before it is moved
// from.
ConnectionClosed::ConnectionClosed(int code_, std::string reason_)
    : std::runtime_error(closed_text(code_, reason_)), code(code_), reason(std::move(reason_)) {}

RelayError::RelayError(std::string type_name_, const std::string& text)
    : std::runtime_error(text), type_name(std::move(type_name_)) {}

namespace {

std::string errno_type_name(int err) {
  switch (err) {
    case ECONNREFUSED: return "ConnectionRefusedError";
    case ECONNRESET: return "ConnectionResetError";
    case ECONNABORTED: return "ConnectionAbortedError";
    case EPIPE:
    case ESHUTDOWN: return "BrokenPipeError";
    case ETIMEDOUT: return "TimeoutError";
    case EAGAIN:
    case EALREADY:
    case EINPROGRESS: return "BlockingIOError";
    case EACCES:
    case EPERM: return "PermissionError";
    case EINTR: return "InterruptedError";
    default: return "OSError";
  }
}

// strerror may reuse its buffer, so its text is copied into the result at once.
std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

// On POSIX both categories carry plain errno values; a value of another category must not be
// looked up as an errno.
bool is_errno(const error_code& ec) {
  return ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category();
}

}  // namespace

RelayError os_error(const error_code& ec) {
  if (is_errno(ec)) return RelayError(errno_type_name(ec.value()), errno_text(ec.value()));
  return RelayError("OSError", ec.message());
}

// Asio reports resolver failures with its own codes, so they are mapped back to the EAI_ numbers
// that gai_strerror understands. host_not_found, for one, becomes EAI_NONAME.
RelayError resolve_error(const error_code& ec) {
  int code = 0;
  if (ec == asio::error::host_not_found) code = EAI_NONAME;
  else if (ec == asio::error::host_not_found_try_again) code = EAI_AGAIN;
  else if (ec == asio::error::no_recovery) code = EAI_FAIL;
  else if (ec == asio::error::no_data) code = EAI_NODATA;
  else if (ec == asio::error::service_not_found) code = EAI_SERVICE;
  else if (ec == asio::error::address_family_not_supported) code = EAI_FAMILY;
  // No EAI_ code is 0, so 0 marks an error without a counterpart, which keeps Asio's message.
  if (code == 0) return RelayError("gaierror", ec.message());
  return RelayError("gaierror", "[Errno " + std::to_string(code) + "] " + gai_strerror(code));
}

RelayError connect_error(const error_code& ec, const tcp::endpoint& endpoint) {
  if (!is_errno(ec)) return os_error(ec);
  std::string address = endpoint.address().to_string();
  std::string where = endpoint.address().is_v6()
                          ? "('" + address + "', " + std::to_string(endpoint.port()) + ", 0, 0)"
                          : "('" + address + "', " + std::to_string(endpoint.port()) + ")";
  return RelayError(errno_type_name(ec.value()), "[Errno " + std::to_string(ec.value()) + "] Connect call failed " + where);
}

namespace {

std::string upper_snake(std::string text) {
  // toupper is undefined for negative char values, hence the cast to unsigned char. "wrong version
  // number" becomes "WRONG_VERSION_NUMBER".
  for (auto& c : text) c = c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

RelayError tls_error(const error_code& ec, SSL* ssl, const std::string& host) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // Going through unsigned int keeps a negative value from being sign-extended into the upper
    // bits of a 64-bit long, which would change the packed OpenSSL code.
    auto packed = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
    if (ERR_GET_REASON(packed) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      // The packed code tells only that verification failed; the cause is in the SSL object, so
      // `ssl` must be the one that ran this handshake.
      long result = SSL_get_verify_result(ssl);
      std::string detail;
      if (result == X509_V_ERR_HOSTNAME_MISMATCH) {
        detail = "Hostname mismatch, certificate is not valid for '" + host + "'.";
      } else if (result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        detail = "IP address mismatch, certificate is not valid for '" + host + "'.";
      } else {
        detail = X509_verify_cert_error_string(result);
      }
      return RelayError("SSLCertVerificationError", "[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: " + detail);
    }
    // OpenSSL returns null for a reason it has no text for.
    const char* reason = ERR_reason_error_string(packed);
    std::string text = reason ? reason : ec.message();
    return RelayError("SSLError", "[SSL: " + upper_snake(text) + "] " + text);
  }
  // These two codes lie outside the OpenSSL category tested above, so they need their own check.
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) {
    return RelayError("SSLEOFError", "[SSL: UNEXPECTED_EOF_WHILE_READING] EOF occurred in violation of protocol");
  }
  return os_error(ec);
}

RelayError upgrade_error(const error_code& ec) {
  // Comparing categories matches every error of Beast's WebSocket family, not just `closed`; the
  // HTTP check below does the same through end_of_stream.
  if (ec.category() == error_code(websocket::error::closed).category() ||
      ec == websocket::condition::handshake_failed) {
    return RelayError("InvalidHandshake", ec.message());
  }
  if (ec == asio::error::eof || ec.category() == error_code(http::error::end_of_stream).category()) {
    return RelayError("InvalidMessage", "did not receive a valid HTTP response");
  }
  return os_error(ec);
}

}  // namespace tavix::tunnel
