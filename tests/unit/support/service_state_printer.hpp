#pragma once
// Service states in test failure messages by their text ("running", ...), not as bytes.

#include <ostream>

#include "service/service_manager.hpp"

namespace tavix::service {

inline void PrintTo(ServiceState state, std::ostream* out) { *out << service_state_text(state); }

}  // namespace tavix::service
