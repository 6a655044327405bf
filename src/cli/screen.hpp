#pragma once
// The pieces every console screen is made of: the block-letter logo with the version
// line, the "═" rules, and left-aligned columns measured in characters, not bytes.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace tavix::cli {

// Line break, six block-letter lines (4 spaces + 50 characters each), an empty line,
// the "1C  ←→  MCP" line indented by 20, and a closing line break.
extern const std::string_view kLogo;

// Rule widths: the list and commands screens use the wide one, the others the narrow.
inline constexpr std::size_t kWideRule = 70;
inline constexpr std::size_t kNarrowRule = 56;

// The logo screen: kLogo, an empty line, 20 spaces + "v" + version, an empty line.
std::string logo_screen();
// Writes logo_screen() and flushes.
void print_logo(std::ostream& out);
// The opening of a framed screen: the logo screen, a narrow rule, `title`, the rule
// again and an empty line; flushed.
void print_heading(std::ostream& out, std::string_view title);

// `width` "═" characters.
std::string rule(std::size_t width);
// `piece` repeated `times` times.
std::string line_of(std::string_view piece, std::size_t times);

// `text` followed by spaces up to `width` characters; longer text is kept whole.
std::string pad_right(std::string_view text, std::size_t width);

// Writes `text` and a line break, and flushes, so readers of a pipe see it at once.
void print_line(std::ostream& out, std::string_view text = {});

}  // namespace tavix::cli
