/*
 * Builds the exceptions of the HTTP client and turns exceptions into text. Each constructor passes
 * the base class a kind name, a detail, the URL and the full message that what() returns, so a
 * caller can report the detail with or without the URL. The functions at the end accept any
 * std::exception: they take the stored kind and detail from an HttpError and fall back on type
 * checks and what() for the rest.
 */
#include "common/http_errors.hpp"

namespace tavix::common {

namespace {

std::string with_url(const std::string& detail, const std::string& url) {
  // An error without a URL keeps its bare detail, with no empty quotes after it.
  if (url.empty()) return detail;
  return detail + " for url '" + url + "'";
}

const char* timeout_name(TimeoutKind kind) {
  switch (kind) {
    case TimeoutKind::connect: return "ConnectTimeout";
    case TimeoutKind::read: return "ReadTimeout";
    case TimeoutKind::write: return "WriteTimeout";
    case TimeoutKind::pool: return "PoolTimeout";
  }
  // Reached only by a value outside the four enumerators; with no default case, compilers can warn
  // when a new kind is not handled.
  return "TimeoutException";
}

std::string status_class_text(int status) {
  // Integer division keeps the hundreds digit: 404 gives 4, while 99 gives 0 and 600 gives 6, both
  // of which reach the default.
  switch (status / 100) {
    case 1: return "Informational response";
    case 2: return "Success";
    case 3: return "Redirect response";
    case 4: return "Client error";
    case 5: return "Server error";
    default: return "Invalid status code";
  }
}

std::string status_detail(int status, const std::string& reason) {
  return status_class_text(status) + " '" + std::to_string(status) + " " + reason + "'";
}

// Python's repr() of a text: single quotes unless the text holds ' and no ".
std::string text_repr(const std::string& text) {
  // The text it's is wrapped in double quotes and needs no escape; if it also holds a double
  // quote, single quotes are used and the apostrophe is escaped.
  const char quote = (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

}  // namespace

HttpError::HttpError(std::string kind, std::string detail, std::string url, std::string full_text)
    : std::runtime_error(std::move(full_text)),
      kind_(std::move(kind)),
      detail_(std::move(detail)),
      url_(std::move(url)) {}

// Detail and url are copied, not moved, because with_url reads them in the same argument list,
// whose evaluation order is unspecified.
ConnectError::ConnectError(std::string detail, std::string url)
    : HttpError("ConnectError", detail, url, with_url(detail, url)) {}

HttpTimeoutError::HttpTimeoutError(TimeoutKind timeout_kind, std::string detail, std::string url)
    : HttpError(timeout_name(timeout_kind), detail, url, with_url(detail, url)), timeout_kind_(timeout_kind) {}

TransportError::TransportError(std::string kind, std::string detail, std::string url)
    : HttpError(std::move(kind), detail, url, with_url(detail, url)) {}

// The base is initialized before the members, so reason is still intact for both status_detail
// calls and is moved only afterwards. Status 404 with reason Not Found gives the detail "Client
// error '404 Not Found'".
HttpStatusError::HttpStatusError(int status, std::string reason, std::string method, std::string url,
                                 std::string location)
    : HttpError("HTTPStatusError", status_detail(status, reason), url,
                with_url(status_detail(status, reason), url) +
                    (location.empty() ? "" : "\nRedirect location: '" + url_without_userinfo(location) + "'")),
      status_(status),
      reason_(std::move(reason)),
      method_(std::move(method)) {}

// The caller's text serves as both detail and what(); the URL is stored but not appended.
HttpStatusError::HttpStatusError(std::string text, int status, std::string reason, std::string method,
                                 std::string url)
    : HttpError("HTTPStatusError", text, std::move(url), text),
      status_(status),
      reason_(std::move(reason)),
      method_(std::move(method)) {}

std::string error_kind_name(const std::exception& error) {
  if (const auto* e = dynamic_cast<const HttpError*>(&error)) return e->kind();
  if (dynamic_cast<const JsonDecodeError*>(&error)) return "JSONDecodeError";
  if (dynamic_cast<const UnicodeDecodeError*>(&error)) return "UnicodeDecodeError";
  if (dynamic_cast<const JsonRpcError*>(&error)) return "JsonRpcError";
  if (dynamic_cast<const ClientClosedError*>(&error)) return "ClientClosedError";
  if (dynamic_cast<const InvalidUrlError*>(&error)) return "InvalidURL";
  return "Exception";
}

std::string error_detail(const std::exception& error) {
  if (const auto* e = dynamic_cast<const HttpError*>(&error)) return e->detail();
  return error.what();
}

std::string error_diagnostic(const std::exception& error) {
  return error_kind_name(error) + "(" + text_repr(error.what()) + ")";
}

}  // namespace tavix::common
