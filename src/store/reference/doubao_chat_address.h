#pragma once
// The Doubao web chat: its host, its chat page, and the one test of a conversation address that
// the store records and a recovery download reopens in the operator's signed-in profile.
#include <string_view>

namespace korv {

inline constexpr const char* DOUBAO_WEB_HOST = "www.doubao.com";
inline constexpr const char* DOUBAO_CHAT_URL = "https://www.doubao.com/chat/";

// A canonical conversation address: scheme "https", no user information and no port, a host
// that (lower-cased) is the Doubao web host or a name below it, and the path "/chat/" followed by
// one or more ASCII digits; a query or fragment may follow. A look-alike host ("notdoubao.com",
// "www.doubao.com.evil.example") is refused, and so is every character a browser could read as
// the end of the host (a backslash, white space, control characters).
bool is_canonical_doubao_chat_address(std::string_view address);

}  // namespace korv
