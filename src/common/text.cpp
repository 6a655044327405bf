#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tavix::common {

std::string utf8_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace tavix::common
