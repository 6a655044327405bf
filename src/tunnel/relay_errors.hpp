#pragma once
// The naming of relay connection failures: a system, resolver, TLS or upgrade error
// turned into a RelayError whose type name and text are the ones the tunnel log shows
// ("ConnectionRefusedError", "gaierror", "SSLCertVerificationError", "InvalidMessage", ...).

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/types.h>

#include <string>

#include "tunnel/relay_connection.hpp"

namespace tavix::tunnel {

// A system error by its errno name ("[Errno N] text"); "OSError" with the message otherwise.
RelayError os_error(const boost::system::error_code& ec);
// A failed name resolution: "gaierror" with the resolver's code and text.
RelayError resolve_error(const boost::system::error_code& ec);
// A failed TCP connect to `endpoint`: the errno name, "Connect call failed ('addr', port)".
RelayError connect_error(const boost::system::error_code& ec, const boost::asio::ip::tcp::endpoint& endpoint);
// A failed TLS handshake on `ssl` for `host`: certificate verification, other TLS errors,
// an early end of the stream, else os_error.
RelayError tls_error(const boost::system::error_code& ec, SSL* ssl, const std::string& host);
// A failed WebSocket upgrade: an invalid handshake or answer, else os_error.
RelayError upgrade_error(const boost::system::error_code& ec);

}  // namespace tavix::tunnel
