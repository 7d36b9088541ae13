#pragma once
#ifndef KORV_INTERNAL_CLOUD
#error only the cloud library (and its tests) may include cloud/data_uri.h
#endif
// Images as data URIs, the form in which both the chat-completions providers and the vendor
// cloud receive them.
#include <string>
#include <string_view>

namespace korv::cloud {

std::string base64_encode(std::string_view bytes);
// "data:<media type>;base64,<Base64 of the bytes>"
std::string data_uri(std::string_view media_type, std::string_view bytes);

}  // namespace korv::cloud
