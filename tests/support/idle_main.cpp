// Test helper: a process that does nothing until it is ended. Tests copy it under
// other names to stand in for programs whose processes are looked for.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
