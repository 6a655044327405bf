#include "cli/cli.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "build_config.hpp"

namespace tavix::cli {

static_assert(std::string_view(kVersion) == std::string_view(build::kVersion),
              "the program's version string and the CMake project version must agree");

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tavix-mcp v%s\n", kVersion);
    return 0;
  }
  std::fprintf(stderr, "tunnel mode is not available yet\n");
  return 1;
}

}  // namespace tavix::cli
