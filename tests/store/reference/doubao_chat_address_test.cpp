/*
 * Checks, address by address, which texts count as a canonical Doubao chat link.
 */
#include "store/reference/doubao_chat_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korv {
namespace {

TEST(DoubaoChatAddress, OnlyTheChatPagesOfTheDoubaoHostAreCanonical) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"https://www.doubao.com/chat/123456", true},
      {"https://www.doubao.com/chat/123?from=share#top", true},
      {"https://www.doubao.com/chat/123#reply", true},
      {"https://WWW.DOUBAO.COM/chat/42", true},
      {"HTTPS://www.doubao.com/chat/42", true},
      {"https://m.www.doubao.com/chat/42", true},
      {"https://notdoubao.com/chat/42", false},
      {"https://notwww.doubao.com/chat/42", false},
      {"https://www.doubao.com.evil.example/chat/42", false},
      {"https://doubao.com.evil.example/chat/42", false},
      {"https://user@www.doubao.com/chat/42", false},
      {"https://www.doubao.com@evil.example/chat/42", false},
      {"https://evil.example\\.www.doubao.com/chat/42", false},
      {"https://www.doubao.com:443/chat/42", false},
      {"http://www.doubao.com/chat/42", false},
      {"https://www.doubao.com/chat/12a", false},
      {"https://www.doubao.com/chat/", false},
      {"https://www.doubao.com/chat/1/2", false},
      {"https://www.doubao.com/chat", false},
      {"https://www.doubao.com/Chat/42", false},
      {"https://www.doubao.com/other/42", false},
      {"https://www.doubao.com", false},
      {"https://.www.doubao.com/chat/42", false},
      {" https://www.doubao.com/chat/42", false},
      {"https://www.doubao.com/chat/42 ", false},
      {"", false},
  };
  // The address is printed on failure, since the loop alone would not tell which row went wrong.
  for (const auto& [address, canonical] : cases) EXPECT_EQ(is_canonical_doubao_chat_address(address), canonical) << address;
}

}  // namespace
}  // namespace korv
