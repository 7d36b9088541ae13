// The console's settings record.
import { http } from './client'
import type { FieldLabels } from './messages'
import { PATHS } from './paths'
import type { Settings } from './records'

// The update replaces every public key (a key left out falls back to its default); write-only
// secrets are sent only when the operator typed one.
export type SettingsUpdate = Settings & {
  lan_access_password?: string
  deepseek_api_key?: string
  doubao_api_key?: string
}

// The settings form's own names of the keys, for the 422 texts.
const SETTINGS_LABELS: FieldLabels = {
  default_duration_seconds: '默认视频时长',
  default_aspect_ratio: '默认画面比例',
  default_videos_per_request: '每次请求生成视频数',
  default_global_prompt: '默认通用提示词',
  worker_execution_mode: '执行模式',
  worker_poll_seconds: '空闲轮询间隔',
  max_active_profiles: '同时使用的 Profile 上限',
  auto_queue_daily_enabled: '每日自动排队',
  auto_queue_daily_time: '自动排队时间',
  auto_queue_daily_at_time_only: '只在该时间点排队',
  generation_rest_every_tasks: '每完成多少个任务休息',
  generation_rest_minutes: '休息时长',
  captcha_rest_minutes: '验证码后休息',
  publishing_enabled: '启用发布功能',
  scheduled_publication_enabled: '启用定时发布',
  default_publish_mode: '默认发布方式',
  default_publish_slot: '默认发布时段',
  default_publish_time: '默认发布时间',
  max_daily_publications_per_account: '每个账号每日发布上限',
  auto_quality_queue_enabled: '自动质检排队',
  quality_submission_delay_minutes: '质检提交延迟',
  quality_daily_limit_per_country: '每个国家每日质检上限',
  western_quality_country_codes: '需要质检的欧美国家',
  script_generation_model: '脚本生成方式',
  deepseek_api_key: 'DeepSeek API Key',
  doubao_api_key: '火山方舟 API Key',
  lan_access_enabled: '允许局域网设备访问',
  lan_access_password: '共享访问密码',
}

export const settingsApi = {
  get: () => http.get<Settings>(PATHS.settings),
  update: (body: SettingsUpdate) => http.put<Settings>(PATHS.settings, body, SETTINGS_LABELS),
}
