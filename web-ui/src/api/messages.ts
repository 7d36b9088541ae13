// The operator's texts for a 422 list of failed fields. The request models answer in the
// framework's English ("String should have at most 120 characters"); the page shows Chinese: one
// table by failure type, with the field's name from the calling area (or the common names
// below). A message that is already Chinese (the model's own checks) passes through unchanged.

export type FieldLabels = Record<string, string>

// Field names shared by several areas; an area module gives its own where they differ.
export const COMMON_FIELD_LABELS: FieldLabels = {
  name: '名称',
  features: '商品卖点',
  tiktok_product_id: 'TikTok 商品 ID',
  default_publication_shop_id: '默认发布店铺 ID',
  auto_quality_enabled: '生成后自动质检',
  creative_brief: '拍摄需求',
  local_path: '目录路径',
  daily_capacity: '每日容量',
  cooldown_seconds: '冷却秒数',
  priority: '优先级',
  enabled: '启用状态',
  image: '图片文件',
  video: '视频文件',
  file: '文件',
  role: '图片角色',
  product_id: '商品',
  country: '国家',
  language: '语言',
  password: '共享访问密码',
  page: '页码',
  page_size: '每页条数',
  status: '状态',
  limit: '数量',
}

const CJK = /[\u3400-\u9fff\uff00-\uffef\u3000-\u303f]/

export function hasChinese(text: string): boolean {
  return CJK.test(text)
}

function firstNumber(msg: string): string {
  return msg.match(/-?\d+(?:\.\d+)?/)?.[0] ?? ''
}

// Failure type to text; `label` is the field's operator name, `n` the limit named in the message.
const TYPE_TEXTS: Array<[RegExp, (label: string, n: string) => string]> = [
  [/^missing$/, (label) => `请填写${label}`],
  [/^string_too_short$/, (label, n) => (n === '1' ? `请填写${label}` : `${label}至少 ${n} 个字符`)],
  [/^string_too_long$/, (label, n) => `${label}最多 ${n} 个字符`],
  [/^too_short$/, (label, n) => `${label}至少需要 ${n} 项`],
  [/^too_long$/, (label, n) => `${label}最多 ${n} 项`],
  [/^string_pattern_mismatch$/, (label) => `${label}的格式不正确`],
  [/^greater_than(_equal)?$/, (label, n) => `${label}不能小于 ${n}`],
  [/^less_than(_equal)?$/, (label, n) => `${label}不能大于 ${n}`],
  [/^(literal_error|enum)$/, (label) => `${label}不是可选的值`],
  [/^(int_|float_|finite_number|bool_|string_type|date_|list_type|model_|dict_)/, (label) => `${label}的格式不正确`],
  [/^json_invalid$/, () => '提交的内容不是有效的 JSON'],
]

export interface FieldFailure {
  type?: unknown
  loc?: unknown
  msg?: unknown
}

function fieldKey(loc: unknown): string {
  if (!Array.isArray(loc)) return ''
  const parts = loc.filter((part) => typeof part === 'string' && !['body', 'query', 'path', 'form'].includes(part))
  return String(parts[parts.length - 1] ?? '')
}

export function fieldFailureText(failure: FieldFailure, labels: FieldLabels = {}): string {
  const msg = typeof failure?.msg === 'string' ? failure.msg : ''
  if (msg && hasChinese(msg)) return msg.replace(/^Value error, /, '')
  const key = fieldKey(failure?.loc)
  const label = labels[key] ?? COMMON_FIELD_LABELS[key] ?? (key ? '该项' : '提交的内容')
  const type = typeof failure?.type === 'string' ? failure.type : ''
  for (const [pattern, text] of TYPE_TEXTS) if (pattern.test(type)) return text(label, firstNumber(msg))
  return `${label}填写不正确`
}
