#include "cli/cli.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "build_config.hpp"
#include "tunnel/main.hpp"

namespace tavix::cli {

static_assert(std::string_view(kVersion) == std::string_view(build::kVersion),
              "the program's version string and the CMake project version must agree");

int main(int argc, char** argv) {
  if (argc == 1) return tunnel::run();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tavix-mcp v%s\n", kVersion);
    return 0;
  }
  std::fprintf(stderr, "tavix-mcp: неизвестная команда: %s\n", argv[1]);
  return 2;
}

}  // namespace tavix::cli
