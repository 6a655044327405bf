#include "cli/console_input.hpp"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "support/test_env.hpp"

namespace tavix::cli {
namespace {

TEST(ConsoleInput, ReadsOneLineAtATimeAndDropsTheLineEnd) {
  std::istringstream in("first\r\n  second\t\n\nlast without end");
  std::ostringstream out;
  ConsoleInput console(in, out);
  EXPECT_EQ(console.line("A: "), "first");
  EXPECT_EQ(console.line("B: "), "  second\t");
  EXPECT_EQ(console.answer("C: "), "");
  EXPECT_EQ(console.answer("D: "), "last without end");
  EXPECT_EQ(out.str(), "A: B: C: D: ");
  EXPECT_THROW(console.line("E: "), EndOfInput);
  EXPECT_EQ(out.str(), "A: B: C: D: E: ");
}

TEST(ConsoleInput, AnswerStripsUnicodeWhiteSpace) {
  std::istringstream in("\xc2\xa0 http://localhost/buh \xe3\x80\x80\r\n");
  std::ostringstream out;
  ConsoleInput console(in, out);
  EXPECT_EQ(console.answer(""), "http://localhost/buh");
}

TEST(ConsoleInput, SecretFromAPipeIsTakenAsTypedWithoutExtraOutput) {
  std::istringstream in("  pa ss \r\n");
  std::ostringstream out;
  ConsoleInput console(in, out);
  EXPECT_EQ(console.secret("  Пароль 1С: "), "  pa ss ");
  EXPECT_EQ(out.str(), "  Пароль 1С: ");
  EXPECT_THROW(console.secret("again"), EndOfInput);
}

TEST(ConsoleInput, EmptyInputIsTheEndAtOnce) {
  std::istringstream in("");
  std::ostringstream out;
  ConsoleInput console(in, out);
  EXPECT_THROW(console.yes("? "), EndOfInput);
}

TEST(IsYes, OnlyTheSingleLettersInAnyCaseCountAsYes) {
  for (const char* yes : {"д", "Д", " Д ", "y", "Y", "\ty\r", "\xc2\xa0Д"}) EXPECT_TRUE(is_yes(yes)) << yes;
  for (const char* no : {"", " ", "да", "Да", "yes", "n", "н", "Н", "дд", "y y", "l"}) EXPECT_FALSE(is_yes(no)) << no;
}

// A pseudo-terminal whose slave side stands in for the operator's console.
class Pty {
 public:
  Pty() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  bool echo_on() const {
    termios t{};
    tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits (bounded) until the reader has switched echo to `on`; false when it never did.
  bool wait_echo(bool on) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (echo_on() != on) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  void type(std::string_view text) const { ASSERT_EQ(write(master, text.data(), text.size()), ssize_t(text.size())); }
  // What the terminal has shown (its echo) up to and including `expected`. The echo
  // reaches the master side asynchronously, so this waits for it (bounded by poll's
  // time-out) and returns what arrived, `expected` missing when it never came.
  std::string shown_until(std::string_view expected) const {
    std::string all;
    char buffer[256];
    while (all.find(expected) == std::string::npos) {
      pollfd ready{master, POLLIN, 0};
      if (poll(&ready, 1, 20000) <= 0) break;
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
  }
  int master = -1;
  int slave = -1;
};

extern "C" void exit_seven(int) { _exit(7); }

// A child process that reads a secret from the pty (after `prepare`), and ends with
// status 3 should the read ever return.
pid_t fork_secret_reader(const Pty& pty, void (*prepare)() = nullptr) {
  pid_t child = fork();
  if (child != 0) return child;
  if (prepare) prepare();
  __gnu_cxx::stdio_filebuf<char> buffer(dup(pty.slave), std::ios::in);
  std::istream in(&buffer);
  std::ostringstream out;
  ConsoleInput console(in, out, pty.slave);
  try {
    console.secret("token: ");
  } catch (...) {
  }
  _exit(3);
}

TEST(ConsoleInputOnATerminal, SecretIsNotEchoedAndEchoComesBack) {
  Pty pty;
  ASSERT_TRUE(pty.echo_on());
  __gnu_cxx::stdio_filebuf<char> buffer(dup(pty.slave), std::ios::in);
  std::istream in(&buffer);
  std::ostringstream out;
  ConsoleInput console(in, out, pty.slave);

  bool echo_went_off = false;
  std::thread typist([&] {
    echo_went_off = pty.wait_echo(false);
    pty.type("s3cret word\n");  // typed in any case, so a failing reader does not hang the test
  });
  std::string secret = console.secret("  Пароль 1С: ");
  typist.join();
  EXPECT_TRUE(echo_went_off);
  EXPECT_EQ(secret, "s3cret word");
  EXPECT_TRUE(pty.echo_on());
  EXPECT_EQ(out.str(), "  Пароль 1С: \n");

  // An ordinary answer afterwards is echoed again; the terminal shows its echoes in
  // order, so once it shows this answer, any echo of the secret would be there too.
  pty.type("visible\n");
  EXPECT_EQ(console.line(""), "visible");
  const std::string shown = pty.shown_until("visible");
  EXPECT_NE(shown.find("visible"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
}

TEST(ConsoleInputOnATerminal, EndOfInputDuringASecretRestoresEcho) {
  Pty pty;
  __gnu_cxx::stdio_filebuf<char> buffer(dup(pty.slave), std::ios::in);
  std::istream in(&buffer);
  std::ostringstream out;
  ConsoleInput console(in, out, pty.slave);
  std::thread typist([&] {
    pty.wait_echo(false);
    pty.type("\x04");  // Ctrl+D at the start of a line
  });
  EXPECT_THROW(console.secret("token: "), EndOfInput);
  typist.join();
  EXPECT_TRUE(pty.echo_on());
}

TEST(ConsoleInputOnATerminal, InterruptDuringASecretRestoresEchoAndStillEndsTheProcess) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    Pty pty;
    pid_t child = fork_secret_reader(pty);
    ASSERT_GE(child, 0);
    bool echo_went_off = pty.wait_echo(false);
    kill(child, echo_went_off ? signal_number : SIGKILL);
    const std::optional<int> status = test::wait_child(child);
    ASSERT_TRUE(echo_went_off);
    ASSERT_TRUE(status) << "the reader did not end within " << test::kWaitLimit << " s of signal " << signal_number;
    ASSERT_TRUE(WIFSIGNALED(*status)) << test::wait_status_text(*status);
    EXPECT_EQ(WTERMSIG(*status), signal_number);
    EXPECT_TRUE(pty.echo_on()) << "signal " << signal_number;
  }
}

TEST(ConsoleInputOnATerminal, AnInterruptHandlerOfTheCallerRunsAfterEchoIsBack) {
  Pty pty;
  pid_t child = fork_secret_reader(pty, [] { std::signal(SIGINT, exit_seven); });
  ASSERT_GE(child, 0);
  bool echo_went_off = pty.wait_echo(false);
  kill(child, echo_went_off ? SIGINT : SIGKILL);
  const std::optional<int> status = test::wait_child(child);
  ASSERT_TRUE(echo_went_off);
  ASSERT_TRUE(status) << "the reader did not end within " << test::kWaitLimit << " s of the interrupt";
  ASSERT_TRUE(WIFEXITED(*status)) << test::wait_status_text(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  EXPECT_TRUE(pty.echo_on());
}

}  // namespace
}  // namespace tavix::cli
