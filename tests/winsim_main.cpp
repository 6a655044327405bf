// Test-only executable: the command line of tavix-mcp on a Windows road. The platform
// says "Windows" and takes its tools (the NSSM and sc stand-ins) from the directory
// named by TAVIX_WINSIM_DIR, which is also the install directory unless
// TAVIX_INSTALL_DIR names another. Never installed or shipped.

#include <cstdio>
#include <cstdlib>

#include "cli/cli.hpp"
#include "standin_platform.hpp"

int main(int argc, char** argv) {
  const char* dir = std::getenv("TAVIX_WINSIM_DIR");
  if (dir == nullptr || *dir == '\0') {
    std::fprintf(stderr, "tavix-mcp-winsim: TAVIX_WINSIM_DIR must name the directory of the stand-in tools\n");
    return 2;
  }
  tavix::test::StandinWindowsPlatform platform(dir);
  return tavix::cli::run(argc, argv, platform);
}
