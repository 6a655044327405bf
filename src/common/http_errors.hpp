#pragma once
// Errors of the HTTP client and of the JSON bodies it carries. Every error keeps its
// kind apart: callers decide what a failure means from the kind, the status code
// and `detail()` (the text without the request URL), never from the URL.

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/url.hpp"  // url_without_userinfo: the URLs these errors carry lose their user information

namespace tavix::common {

// Base of the HTTP family: connection, time-out, transport and status errors.
// what() is the full text (detail and the URL without user:password@).
class HttpError : public std::runtime_error {
 public:
  HttpError(std::string kind, std::string detail, std::string url, std::string full_text);
  // Short name of the kind: "ConnectError", "ReadTimeout", "HTTPStatusError", ...
  const std::string& kind() const { return kind_; }
  // The text without the request URL.
  const std::string& detail() const { return detail_; }
  // The request URL, user information removed ("" when the error has none).
  const std::string& url() const { return url_; }

 private:
  std::string kind_;
  std::string detail_;
  std::string url_;
};

// A connection could not be established: refused, name not resolved, TLS failure.
class ConnectError : public HttpError {
 public:
  ConnectError(std::string detail, std::string url);
};

enum class TimeoutKind { connect, read, write, pool };

// One phase of a request (connecting, a read, a write, waiting for a pooled
// connection) took longer than the client's time-out.
class HttpTimeoutError : public HttpError {
 public:
  HttpTimeoutError(TimeoutKind timeout_kind, std::string detail, std::string url);
  TimeoutKind timeout_kind() const { return timeout_kind_; }

 private:
  TimeoutKind timeout_kind_;
};

// The connection failed while a request was written or an answer read, or a peer
// broke the protocol. kind(): "ReadError", "WriteError", "RemoteProtocolError",
// "LocalProtocolError" or "UnsupportedProtocol".
class TransportError : public HttpError {
 public:
  TransportError(std::string kind, std::string detail, std::string url);
};

// An answer whose status lies outside 200..299, or an answer that its caller
// judged unusable (then `detail` is the caller's text and status the answer's).
class HttpStatusError : public HttpError {
 public:
  // "Client error '401 Unauthorized' for url '<url>'" and its like.
  HttpStatusError(int status, std::string reason, std::string method, std::string url,
                  std::string location = "");
  // A text of the caller's own, carrying the request and the answer.
  HttpStatusError(std::string text, int status, std::string reason, std::string method, std::string url);
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::string& method() const { return method_; }

 private:
  int status_;
  std::string reason_;
  std::string method_;
};

// A request made after the client was closed (or cut off by its closing). Not an HttpError.
class ClientClosedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A URL that cannot be parsed or has no host. Not an HttpError.
class InvalidUrlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A body that is not JSON; what() is the reader's message (what was expected, line, column).
class JsonDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A body that is not valid text in its detected encoding.
class UnicodeDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON-RPC answer that holds an "error" member; carries only its text.
class JsonRpcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Short kind name of any error: the HttpError kinds, "JSONDecodeError",
// "UnicodeDecodeError", "JsonRpcError", "ClientClosedError", "InvalidURL", else "Exception".
std::string error_kind_name(const std::exception& error);

// Text of an error without the request URL: detail() for HTTP errors, what() otherwise.
std::string error_detail(const std::exception& error);

// Diagnostic form of an error: its kind and its text, as in ReadTimeout('...').
std::string error_diagnostic(const std::exception& error);


}  // namespace tavix::common
