#pragma once
// Tunnel-mode start-up of one instance: banner, settings, logging, the instance lock,
// (multi mode: users and console), stored record, relay URL pool, console summary, then
// the tunnel client until it ends or is stopped.

#include <string>

#include "app/system_exit.hpp"
#include "common/async.hpp"

namespace tavix::app {

extern const char* const LOGO;

void print_logo();
// Configures logging to standard output at `level` unless it was configured already.
void setup_logging(const std::string& level = "INFO");
// The asynchronous start-up; throws SystemExit(1) for the fatal start-up errors (another
// process running the instance among them). Every end after the console was started
// stops the console in order.
common::Awaitable<void> main();
// Runs main() on a new event loop with SIGINT/SIGTERM handling; returns the exit status.
int run();

}  // namespace tavix::app
