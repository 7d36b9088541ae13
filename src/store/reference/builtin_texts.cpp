#include "store/reference/builtin_texts.h"

namespace korv {

// The three texts share their paragraphs; they differ in what the narrative follows and in the
// closing sentence of the earlier two.
#define KORV_PROMPT_RHYTHM(narrative_source)                                                   \
  "按照 TikTok 原生短视频的节奏创作：开头迅速抓住注意力，中段自然地传递商品信息，结尾自然收束；" \
  "叙事节奏、场景、人物动作和镜头语言以" narrative_source "为准，不要机械套用固定的三段式结构。\n\n"
#define KORV_PROMPT_MUSIC                                                                    \
  "配上与画面情绪相符的通用背景音乐，不要引用或模仿任何具体的歌曲、歌手或受版权保护的音乐；" \
  "字幕和自然的口播配音必须使用本任务的目标语言。\n\n"
#define KORV_PROMPT_REALISM "画面要真实、有生活气息，避免夸张的营销话术和虚假的特效。"
#define KORV_PROMPT_NO_INVENTION "不要虚构商品没有的功能、效果、数据、评价、认证、优惠或用户反馈。"

const std::string_view DEFAULT_GLOBAL_PROMPT =
    KORV_PROMPT_RHYTHM("本条视频的拍摄需求") KORV_PROMPT_MUSIC KORV_PROMPT_REALISM;

const std::string_view LEGACY_DEFAULT_GLOBAL_PROMPT =
    KORV_PROMPT_RHYTHM("所选创意卡") KORV_PROMPT_MUSIC KORV_PROMPT_REALISM KORV_PROMPT_NO_INVENTION;

const std::string_view PREVIOUS_DEFAULT_GLOBAL_PROMPT =
    KORV_PROMPT_RHYTHM("本条视频的创意描述和拍摄指令") KORV_PROMPT_MUSIC KORV_PROMPT_REALISM
        KORV_PROMPT_NO_INVENTION;

#undef KORV_PROMPT_RHYTHM
#undef KORV_PROMPT_MUSIC
#undef KORV_PROMPT_REALISM
#undef KORV_PROMPT_NO_INVENTION

}  // namespace korv
