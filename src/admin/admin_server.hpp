#pragma once
// The admin console of a multi-user instance: an HTTP server on 127.0.0.1 at the
// instance's admin port, serving the console page and the token-protected user API.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "admin/admin_api.hpp"
#include "common/async.hpp"
#include "settings/config.hpp"

namespace tavix::admin {

// The admin port could not be bound; already reported on standard error. The
// instance process ends with exit status 1.
class AdminBindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest request body the console reads (bytes) and how long a connection may idle (seconds).
inline constexpr std::size_t kAdminBodyLimit = 64 * 1024;
// Largest request head (request line and header fields), and largest part of a request
// held unread at once (a chunk's size line with its extensions, the trailer block).
inline constexpr std::size_t kAdminHeaderLimit = 8 * 1024;
inline constexpr std::size_t kAdminBufferLimit = 16 * 1024;
inline constexpr double kAdminIdleSeconds = 30;

// Where start() announces the console address and how long connections may idle. By
// default: standard output, where the address with its token is printed only when
// standard output is a terminal, and standard error for the server's reports.
struct AdminServerOptions {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool out_is_terminal = false;
  double idle_seconds = kAdminIdleSeconds;
  static AdminServerOptions standard();
};

// One console per instance; the constructor opens nothing, start() serves until cancelled.
class AdminServer {
 public:
  // The console of the instance of `config` on that instance's user store.
  explicit AdminServer(settings::Config config);
  // The same on a store the caller keeps alive.
  AdminServer(settings::Config config, ConsoleUserStore& store, AdminServerOptions options = AdminServerOptions::standard());

  // Logs the address without the token (and prints it with the token to a terminal),
  // binds 127.0.0.1:admin_port (1-65535), then writes the address with the token to the
  // `admin_url` file beside the users file (without a terminal, a line names that file
  // once it is written; a file that cannot be written is a WARNING) and serves until the
  // awaiting task is cancelled, which it ends with. Throws AdminBindError when the port
  // is out of range or cannot be bound; an existing `admin_url` is then left alone.
  common::Awaitable<void> start();

  // GET <onec_url>/hs/<service root>/health with these credentials (10 s): true on 200.
  common::Awaitable<bool> _validate_1c_credentials(std::string username, std::string password);

  // The file that holds the console address with its token while the console runs.
  std::filesystem::path admin_url_file() const;

  settings::Config config;
  std::string instance_id;
  ConsoleUserStore& user_store;
  std::string admin_token;

 private:
  std::unique_ptr<ConsoleUserStore> owned_store_;
  AdminServerOptions options_;
  AdminApi app_;

  AdminServer(settings::Config config, std::unique_ptr<ConsoleUserStore> owned, AdminServerOptions options);
};

// The console of the instance's store for `instance_id` (the process's one store).
std::unique_ptr<ConsoleUserStore> console_user_store(const std::string& instance_id);

// Constructs a console for `config` and awaits its start(): a console on its own.
common::Awaitable<void> run_admin_server(settings::Config config);

}  // namespace tavix::admin
