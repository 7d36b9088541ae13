// The flow profile's attention texts: what the seller centre shows when the profile needs a
// person (a signed-out account, say). Matched with all white space removed on both sides.
#include "publication/executor/errors.h"
#include "publication/executor/message_text.h"
#include "publication/executor/publication_executor.h"
#include "store/base/text.h"

namespace korv::publication {

void TikTokPublicationExecutor::raise_if_attention(const browser::Page& page, const FlowData& plan) {
  std::vector<std::string> texts = attention_texts(plan);
  if (texts.empty()) return;
  // A body that cannot be read ends the caller: it says nothing about the profile.
  const std::string body = without_whitespace(text::sanitize_utf8(page.text()));
  for (const auto& wanted : texts) {
    std::string needle = without_whitespace(wanted);
    if (!needle.empty() && body.find(needle) != std::string::npos) {
      throw PublicationAttentionError("企业 Profile 需要人工处理：" + wanted);
    }
  }
}

}  // namespace korv::publication
