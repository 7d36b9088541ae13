#pragma once
// UTF-8 text helpers. Every length, limit and cut counts Unicode code points, never bytes,
// and "blank" means Unicode white space (U+3000 and U+00A0 included).
#include <map>
#include <string>
#include <string_view>

namespace korv::text {

// Replaces invalid UTF-8 sequences with U+FFFD so the text can go into JSON.
std::string sanitize_utf8(std::string_view s);
// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or truncated sequences).
bool is_valid_utf8(std::string_view s);
// Number of code points (an invalid byte counts as one).
std::size_t length(std::string_view s);
// The first `max_code_points` code points of `s`; never cuts inside a character.
std::string cut(std::string_view s, std::size_t max_code_points);
bool is_unicode_space(char32_t c);
// Removes Unicode white space at both ends.
std::string trim(std::string_view s);
bool is_blank(std::string_view s);
// Trims and folds every run of Unicode white space into one ASCII blank.
std::string collapse_whitespace(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);

// Decodes one code point at `pos`, advancing it; invalid bytes yield U+FFFD and advance by one.
char32_t decode_at(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

// URL text: %XX escapes undone (a malformed escape is kept as it stands); `plus_is_space` for
// query text, where '+' stands for a space.
std::string percent_decode(std::string_view s, bool plus_is_space);
// "a=1&b=x%20y&a=2" as decoded names and values, in order; a name without '=' has "".
std::multimap<std::string, std::string> parse_query(std::string_view query);

}  // namespace korv::text
