#pragma once
// Built-in creative texts of the store: the ten system creative variants, the default saved
// creative card with its seeding marker, and the fixed sentences and section headings of a
// generation prompt. Other parts of the program find prompt sections by these headings, so they
// never change.
#include <array>
#include <string_view>

namespace korv {

struct CreativeVariant {
  std::string_view name;
  // One sentence in three parts: how the video opens, what the middle shows, how it ends. It stays
  // within what reference images can show and makes no claim about the product.
  std::string_view direction;
};

inline constexpr std::size_t CREATIVE_VARIANT_COUNT = 10;
// Addressed by their 0-based index; the order is part of the stored meaning of a card index.
extern const std::array<CreativeVariant, CREATIVE_VARIANT_COUNT> CREATIVE_VARIANTS;

inline constexpr std::string_view DEFAULT_CREATIVE_CARD_NAME = "网红达人带货场景";
extern const std::string_view DEFAULT_CREATIVE_CARD_BRIEF;
inline constexpr std::string_view CREATIVE_CARD_DEFAULT_SEED_KEY = "creative_card_default_seed_revision";
inline constexpr std::string_view CREATIVE_CARD_DEFAULT_SEED_REVISION = "default-creative-card-2026-09-16";

// ---- prompt section headings ------------------------------------------------------------------
inline constexpr std::string_view PROMPT_HEADING_MANDATORY = "【强制约束】";
inline constexpr std::string_view PROMPT_HEADING_PRODUCT = "【商品资料】";
inline constexpr std::string_view PROMPT_HEADING_GUIDANCE = "【通用创作原则】";
inline constexpr std::string_view PROMPT_HEADING_MARKET = "【市场或语言补充】";
inline constexpr std::string_view PROMPT_HEADING_STYLE = "【全局画面偏好】";
inline constexpr std::string_view PROMPT_HEADING_BRIEF = "【本条拍摄需求】";
inline constexpr std::string_view PROMPT_HEADING_FINAL = "【最终约束】";
inline constexpr std::string_view PROMPT_HEADING_SCRIPT = "【拍摄执行脚本】";

// ---- fixed sentences of a prompt ----------------------------------------------------------------
// The reference images alone define the product's look; its size is read from them; their
// background, composition, poses and setting are not to be copied.
extern const std::string_view PROMPT_REFERENCE_IMAGE_RULE;
// No invented functions, effects, data, reviews, certifications, offers or feedback; no unrelated
// brands, watermarks, distorted details or misleading expressions.
extern const std::string_view PROMPT_NO_INVENTION_RULE;
// Follows "已知卖点：" when the product has no features.
extern const std::string_view PROMPT_LIMITED_FEATURES;
// Where requirements conflict: constraints, reference images and facts first; the brief decides
// narrative and shots.
extern const std::string_view PROMPT_PRIORITY_RULE;
// First line of a script in the single-script form of earlier versions.
extern const std::string_view LEGACY_SCRIPT_LEAD;
// Last paragraph of a script section.
extern const std::string_view SCRIPT_SECTION_CLOSING;
// Focus of a brief for a product without usable facts.
inline constexpr std::string_view CREATIVE_FOCUS_WITHOUT_FACTS = "重点展示：参考图可验证的外观、材质、结构或使用动作";

}  // namespace korv
