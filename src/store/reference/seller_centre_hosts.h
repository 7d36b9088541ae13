#pragma once
// The TikTok Shop seller centre serves each country from one of three regional hosts. These are
// the only place the host names are written; everything else asks `seller_host_for_country`.
#include <string_view>

namespace korv::markets {

inline constexpr std::string_view US_SELLER_HOST = "seller-us.tiktok.com";
inline constexpr std::string_view EU_SELLER_HOST = "seller-eu.tiktok.com";
inline constexpr std::string_view GLOBAL_SELLER_HOST = "seller.tiktokglobalshop.com";

}  // namespace korv::markets
