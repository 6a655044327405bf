// Fixture of the layering check: one include that points down, one that points up.
#include "common/logging.hpp"
#include "app/tunnel_mode.hpp"
