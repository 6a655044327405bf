/*
 * Builds finished pages from the compiled-in templates. get_admin_html and get_docs_html escape
 * each value first and hand the results to fill, which copies them in verbatim. The escaper must
 * therefore match the place of the placeholder: html_escape for markup, js_string_escape for the
 * token inside the script. Nothing here keeps state between calls.
 */
#include "admin/admin_page.hpp"

#include <cstdio>
#include <map>

#include "admin/docs_html.hpp"
#include "admin/page_html.hpp"

namespace tavix::admin {

namespace {

// Replaces every "{{NAME}}" of the template in one pass, so a value that itself holds
// "{{...}}" is never substituted again. Unknown names stay as they are.
std::string fill(std::string_view templ, const std::map<std::string, std::string, std::less<>>& values) {
  // For "a{{X}}b" with X set to "1", open is 1, close is 4 and pos moves to 6, giving "a1b".
  std::string out;
  out.reserve(templ.size() + 256);
  std::size_t pos = 0;
  while (pos < templ.size()) {
    auto open = templ.find("{{", pos);
    if (open == std::string_view::npos) break;
    auto close = templ.find("}}", open + 2);
    // An opening "{{" without a closing "}}" ends the loop, and the append after it copies the
    // rest unchanged.
    if (close == std::string_view::npos) break;
    out.append(templ.substr(pos, open - pos));
    auto it = values.find(templ.substr(open + 2, close - open - 2));
    if (it != values.end()) {
      out.append(it->second);
    } else {
      out.append(templ.substr(open, close + 2 - open));
    }
    pos = close + 2;
  }
  out.append(templ.substr(pos));
  return out;
}

// Next code point of UTF-8 text; malformed bytes give U+FFFD one byte at a time.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // The caller must ensure i < text.size(). Each path moves i forward, so a loop over the text
  // ends.
  auto b = static_cast<unsigned char>(text[i]);
  int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < length; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is read again as a
      // possible start.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += length;
  return cp;
}

void append_u_escape(std::string& out, unsigned value) {
  // Six characters and the terminating null fit; the mask keeps the value to four hex digits.
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", value & 0xFFFF);
  out += buf;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the source, so the "&" of a reference just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string js_string_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = next_code_point(text, i);
    bool plain = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' ||
                 cp == '_' || cp == '.';
    if (plain) {
      out += static_cast<char>(cp);
    } else if (cp > 0xFFFF) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  return out;
}

std::string get_admin_html(const settings::Config& config, const std::string& admin_token) {
  // Only the displayed name is replaced; INSTANCE_ID still receives "default".
  const std::string display = config.instance_id == "default" ? "По умолчанию" : config.instance_id;
  return fill(k_page_html, {
                               {"INSTANCE_DISPLAY", html_escape(display)},
                               {"INSTANCE_ID", html_escape(config.instance_id)},
                               {"ADMIN_PORT", html_escape(std::to_string(config.admin_port))},
                               {"ADMIN_TOKEN", js_string_escape(admin_token)},
                           });
}

std::string get_docs_html(std::string_view style, const std::string& title) {
  return fill(k_docs_html, {{"TITLE", html_escape(title)}, {"STYLE", html_escape(style)}});
}

}  // namespace tavix::admin
