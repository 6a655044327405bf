#pragma once
// The registry values the program reads on Windows (declared and built there only).

#include <string>

namespace tavix::common {

// The string value MachineGuid under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography
// (the system's own view, also from a 32-bit build), as stored: up to its terminating NUL,
// nothing trimmed, case kept. Throws PlatformError with the system's "[WinError N] text"
// when the key or the value is missing or cannot be read, or the value is no string.
std::string registry_machine_guid();

}  // namespace tavix::common
