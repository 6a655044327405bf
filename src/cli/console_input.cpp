#include "cli/console_input.hpp"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <istream>
#include <ostream>

#include "common/text.hpp"

namespace tavix::cli {

bool is_yes(std::string_view answer) {
  std::string a = common::utf8_lower(common::strip(answer));
  return a == "д" || a == "y";
}

namespace {

// The terminal whose echo is off at the moment, for the signal handler to restore.
// Only one secret is read at a time (one thread reads the console).
volatile sig_atomic_t g_echo_fd = -1;
struct termios g_saved_termios;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// What each of those signals did before echo went off.
struct sigaction g_previous[std::size(kEndingSignals)];

// Brings the terminal back, then lets the signal do what it did before.
extern "C" void restore_terminal_and_reraise(int signal_number) {
  int fd = g_echo_fd;
  if (fd >= 0) tcsetattr(fd, TCSAFLUSH, &g_saved_termios);
  g_echo_fd = -1;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == signal_number) sigaction(signal_number, &g_previous[i], nullptr);
  }
  raise(signal_number);
}

// Echo off for its lifetime; the saved settings come back when it ends, and from the
// handler of a signal that would end the process meanwhile.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd, &g_saved_termios) != 0) return;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &action, &g_previous[i]);
    g_echo_fd = fd;
    struct termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    if (!active_) restore_handlers();
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(fd_, TCSAFLUSH, &g_saved_termios);
    restore_handlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore_handlers() {
    g_echo_fd = -1;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &g_previous[i], nullptr);
  }

  int fd_;
  bool active_ = false;
};

}  // namespace

ConsoleInput::ConsoleInput(std::istream& in, std::ostream& out, int terminal_fd)
    : in_(in), out_(out), terminal_fd_(terminal_fd) {}

int ConsoleInput::standard_input_terminal() { return isatty(STDIN_FILENO) ? STDIN_FILENO : -1; }

std::string ConsoleInput::read_line() {
  std::string text;
  // A last line without a line end is still an answer; nothing left is the end.
  if (!std::getline(in_, text)) throw EndOfInput();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::string ConsoleInput::line(std::string_view prompt) {
  out_ << prompt << std::flush;
  return read_line();
}

std::string ConsoleInput::answer(std::string_view prompt) { return common::strip(line(prompt)); }

std::string ConsoleInput::secret(std::string_view prompt) {
  out_ << prompt << std::flush;
  if (terminal_fd_ < 0) return read_line();
  EchoOff echo_off(terminal_fd_);
  std::string text;
  try {
    text = read_line();
  } catch (...) {
    out_ << '\n' << std::flush;
    throw;
  }
  out_ << '\n' << std::flush;  // the operator's Enter was not echoed
  return text;
}

bool ConsoleInput::yes(std::string_view prompt) { return is_yes(line(prompt)); }

}  // namespace tavix::cli
