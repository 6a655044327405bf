/*
 * Hands the command line to the cli module and returns its exit code.
 */
#include "cli/cli.hpp"

int main(int argc, char** argv) { return tavix::cli::main(argc, argv); }
