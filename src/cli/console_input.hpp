#pragma once
// Answers typed at the operator's console: one line per answer, secrets read without
// echo when the answers come from a terminal, yes/no questions.

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavix::cli {

// Standard input ended while an answer was awaited.
class EndOfInput : public std::runtime_error {
 public:
  EndOfInput() : std::runtime_error("ввод закончился раньше, чем ожидался ответ") {}
};

// True when the answer, stripped and in lower case, is exactly "д" or "y".
bool is_yes(std::string_view answer);

// Reads answers from `in` after writing each prompt to `out` (flushed). `terminal_fd`
// is the terminal behind `in` whose echo is switched off for secrets; -1 when `in` is
// no terminal (a pipe or a file: secrets are read like any other line).
class ConsoleInput {
 public:
  ConsoleInput(std::istream& in, std::ostream& out, int terminal_fd = -1);

  // The descriptor to pass for the process's standard input: 0 when it is a terminal, else -1.
  static int standard_input_terminal();

  // One line as typed, without its line end (a trailing CR dropped too); EndOfInput at the end.
  std::string line(std::string_view prompt);
  // line() stripped of surrounding white space.
  std::string answer(std::string_view prompt);
  // A password or token, taken as typed. On a terminal echo is off while it is typed and
  // comes back on every way out (return, error, SIGINT/SIGTERM/SIGHUP/SIGQUIT, which then
  // do what they did before, by default end the process); the line break the operator
  // typed is written to `out`.
  std::string secret(std::string_view prompt);
  // A yes/no question (is_yes of the answer).
  bool yes(std::string_view prompt);

 private:
  std::string read_line();

  std::istream& in_;
  std::ostream& out_;
  int terminal_fd_;
};

}  // namespace tavix::cli
