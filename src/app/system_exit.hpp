#pragma once
// A request to end the process with a given exit status, thrown by the start-up and the
// commands and caught at the top of the program.

#include <exception>

namespace tavix::app {

// A request to end the process with an exit status; unwinds to the top of the program.
class SystemExit : public std::exception {
 public:
  explicit SystemExit(int status) : status(status) {}
  const char* what() const noexcept override { return "SystemExit"; }
  int status;
};

}  // namespace tavix::app
