// Entry of the instance commands: --activate, --reconfigure ID, --test ID, --deactivate ID.

#include <unistd.h>

#include <csignal>
#include <iostream>

#include "cli/commands.hpp"
#include "cli/console_input.hpp"
#include "cli/instance_admin.hpp"
#include "cli/wizards.hpp"
#include "common/clock.hpp"

namespace tavix::cli {

namespace {

// Ctrl+C at a question ends the command at once, reported like any other unexpected failure.
extern "C" void report_interrupt(int) {
  static const char kLineEnd[] = "\n";
  static const char kReport[] = "Ошибка: прервано пользователем\n";
  ssize_t written = write(STDOUT_FILENO, kLineEnd, sizeof kLineEnd - 1);
  written = write(STDERR_FILENO, kReport, sizeof kReport - 1);
  (void)written;
  _exit(1);
}

// SIGINT goes to report_interrupt for its lifetime.
class InterruptReport {
 public:
  InterruptReport() {
    struct sigaction action {};
    action.sa_handler = report_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptReport() { sigaction(SIGINT, &previous_, nullptr); }
  InterruptReport(const InterruptReport&) = delete;
  InterruptReport& operator=(const InterruptReport&) = delete;

 private:
  struct sigaction previous_ {};
};

}  // namespace

void run_operator_command(CommandContext& ctx, Command command, const std::string& instance_id) {
  // Secrets go unechoed only when the answers come from the terminal itself.
  const int terminal = &ctx.in == &std::cin ? ConsoleInput::standard_input_terminal() : -1;
  ConsoleInput input(ctx.in, ctx.out, terminal);
  std::unique_ptr<InstanceAdmin> instances = system_instance_admin(ctx.platform, ctx.sleep, common::Clock::system());
  Console console{input, ctx.out, *instances};
  InterruptReport interrupt_report;
  switch (command) {
    case Command::activate:
      cmd_activate(console);
      break;
    case Command::reconfigure:
      cmd_reconfigure(console, instance_id);
      break;
    case Command::test:
      cmd_test(console, instance_id);
      break;
    case Command::deactivate:
      cmd_deactivate(console, instance_id);
      break;
    default:
      break;  // no other command is an operator command
  }
}

}  // namespace tavix::cli
