#pragma once
// The project's one road to Unicode normalisation, case folding and the letter test (libutf8proc).
// Inputs may be invalid UTF-8: bad sequences are replaced first.
#include <string>
#include <string_view>

namespace korv::unicode {

std::string nfkc(std::string_view s);
std::string nfkd(std::string_view s);
// Full case folding (ß folds to "ss"), composed afterwards.
std::string casefold(std::string_view s);
// Unicode general category L*.
bool is_letter(char32_t c);

}  // namespace korv::unicode
