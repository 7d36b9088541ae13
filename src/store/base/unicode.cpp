/*
 * Passes text through utf8proc: the normalising and folding functions differ only in the flags
 * they hand to one shared helper, while the letter test looks up a character's category.
 */
#include "store/base/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "store/base/text.h"

namespace korv::unicode {

namespace {

std::string mapped(std::string_view s, int options) {
  // utf8proc_map rejects invalid UTF-8, so the text is repaired first; that copy is also the
  // answer if the mapping fails.
  std::string valid = text::sanitize_utf8(s);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &out,
                                    static_cast<utf8proc_option_t>(options));
  // The library allocates the result with malloc, hence free rather than delete.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n < 0 || !out) return valid;
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

std::string nfkc(std::string_view s) { return mapped(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT); }

std::string nfkd(std::string_view s) { return mapped(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT); }

std::string casefold(std::string_view s) {
  // Without UTF8PROC_COMPAT, full-width letters fold to full-width lower case; matching across
  // widths needs nfkc as well.
  return mapped(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
}

bool is_letter(char32_t c) {
  // Digits and combining marks are not letters here, while CJK ideographs are, through LO.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

}  // namespace korv::unicode
