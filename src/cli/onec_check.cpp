/*
 * Turns an asynchronous health check into one blocking call. check_onec_connection starts the
 * coroutine on a private loop, and run() returns once that loop has no work left. The coroutine
 * catches what the client throws and leaves its text in the caller's optional, which stays empty
 * on success.
 */
#include "cli/onec_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>

#include "common/async.hpp"
#include "onec/onec_client.hpp"

namespace tavix::cli {

namespace {

namespace asio = common::asio;

common::Awaitable<void> check(asio::any_io_executor executor, std::string url, std::string username,
                              std::string password, std::string service_root,
                              std::optional<std::string>& failure) {
  std::unique_ptr<onec::OneCClient> client;
  std::exception_ptr error;
  try {
    client = std::make_unique<onec::OneCClient>(executor, url, username, password, service_root);
    co_await client->check_health();
    co_await client->close();
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the exception is kept here and the second
    // close happens after the block.
    error = std::current_exception();
  }
  if (!error) co_return;
  failure = common::exception_text(error);
  // A failed check still lets go of its connections before the loop ends.
  if (client) {
    try {
      co_await client->close();
    } catch (...) {
    }
  }
}

}  // namespace

std::optional<std::string> check_onec_connection(const std::string& url, const std::string& username,
                                                 const std::string& password, const std::string& service_root) {
  asio::io_context loop;
  std::optional<std::string> failure;
  asio::co_spawn(loop, check(loop.get_executor(), url, username, password, service_root, failure),
                 asio::detached);
  loop.run();
  return failure;
}

}  // namespace tavix::cli
