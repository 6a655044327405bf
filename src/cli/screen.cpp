/*
 * Builds the console's framing text and writes it to a given stream. The string builders have no
 * side effects; the print functions put their output together from them and flush, so a screen
 * shows up before a slow step that follows it.
 */
#include "cli/screen.hpp"

#include "cli/cli.hpp"
#include "common/utf8.hpp"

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
  screen += build::kVersion;
  screen += "\n\n";
  return screen;
}

void print_logo(std::ostream& out) { out << logo_screen() << std::flush; }

void print_heading(std::ostream& out, std::string_view title) {
  const std::string frame = rule(kNarrowRule);
  out << logo_screen() << frame << '\n' << title << '\n' << frame << "\n\n" << std::flush;
}

std::string line_of(std::string_view piece, std::size_t times) {
  std::string line;
  line.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) line += piece;
  return line;
}

// "═" takes three bytes in UTF-8, so a rule of 56 characters is 168 bytes long; its size() is not
// its width.
std::string rule(std::size_t width) { return line_of("═", width); }

std::string pad_right(std::string_view text, std::size_t width) {
  std::string padded(text);
  // Cyrillic letters take two bytes each, so padding by size() would leave columns ragged: a
  // three-letter word padded to 5 needs two blanks, though it already fills six bytes.
  const std::size_t chars = common::utf8_length(text);
  if (chars < width) padded.append(width - chars, ' ');
  return padded;
}

void print_line(std::ostream& out, std::string_view text) { out << text << '\n' << std::flush; }

}  // namespace tavix::cli
