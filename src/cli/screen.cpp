#include "cli/screen.hpp"

#include "cli/cli.hpp"

namespace tavix::cli {

const std::string_view kLogo =
    "\n"
    "    ║     ████████╗ █████╗ ██╗   ██╗██╗██╗  ██╗      ║\n"
    "    ║     ╚══██╔══╝██╔══██╗██║   ██║██║╚██╗██╔╝      ║\n"
    "    ║        ██║   ███████║██║   ██║██║ ╚███╔╝       ║\n"
    "    ║        ██║   ██╔══██║╚██╗ ██╔╝██║ ██╔██╗       ║\n"
    "    ║        ██║   ██║  ██║ ╚████╔╝ ██║██╔╝ ██╗      ║\n"
    "    ║        ╚═╝   ╚═╝  ╚═╝  ╚═══╝  ╚═╝╚═╝  ╚═╝      ║\n"
    "\n"
    "                    1C  ←→  MCP\n";

std::string logo_screen() {
  std::string screen(kLogo);
  screen += "\n                    v";
  screen += kVersion;
  screen += "\n\n";
  return screen;
}

void print_logo(std::ostream& out) { out << logo_screen() << std::flush; }

std::string rule(std::size_t width) {
  std::string line;
  line.reserve(width * 3);
  for (std::size_t i = 0; i < width; ++i) line += "═";
  return line;
}

std::size_t char_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) {
    // Every byte but a continuation byte (10xxxxxx) starts a character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string padded(text);
  const std::size_t chars = char_count(text);
  if (chars < width) padded.append(width - chars, ' ');
  return padded;
}

void print_line(std::ostream& out, std::string_view text) { out << text << '\n' << std::flush; }

}  // namespace tavix::cli
