// Display helpers shared by the pages.

export function formatTime(value: string | null | undefined): string {
  if (!value) return '—'
  return value.replace('T', ' ').replace(/\.\d+/, '').replace(/([+-]\d\d:\d\d|Z)$/, '')
}

export const VIDEO_STATUS_LABELS: Record<string, string> = {
  all: '全部',
  generated: '已生成',
  pending_publish: '待发布',
  quality_checking: '质检中',
  ready_to_publish: '可发布',
  published: '已发布',
  discarded: '已废弃',
}

export const VIDEO_STATUS_TYPES: Record<string, 'success' | 'info' | 'warning' | 'danger' | 'primary'> = {
  generated: 'primary',
  pending_publish: 'warning',
  quality_checking: 'warning',
  published: 'success',
  discarded: 'info',
}

export const THUMBNAIL_STATUS_LABELS: Record<string, string> = {
  pending: '封面生成中',
  ready: '封面已就绪',
  failed: '封面生成失败',
}

export const PROFILE_STATUS_LABELS: Record<string, string> = {
  available: '可用',
  login_pending: '待登录确认',
  attention: '需要处理',
  quota_exhausted: '今日额度已用完',
}

export const PROFILE_STATUS_TYPES: Record<string, 'success' | 'info' | 'warning' | 'danger' | 'primary'> = {
  available: 'success',
  login_pending: 'warning',
  attention: 'danger',
  quota_exhausted: 'info',
}

export const LOGIN_STATE_LABELS: Record<string, string> = {
  logged_in: '已登录',
  not_logged_in: '未登录',
  needs_attention: '需要处理',
  unknown: '未知',
}

export function flag(value: unknown): boolean {
  return value === true || value === 1 || value === '1' || value === 'true'
}

// A byte count as the operator reads it: B, KB, MB, GB, TB at one decimal.
export function formatBytes(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '—'
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let value = bytes
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit += 1
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`
}

// The status words of generation jobs, task groups, scripts, the worker, its slots and the script
// runner, and the status files of the download test and the recovery download, in one table. A
// word that means something else for one kind is written `kind:word` (kinds: job, group, script,
// worker, file); statusLabel tries that first, then the word, and shows an unknown word as it is.
export const STATUS_LABELS: Record<string, string> = {
  draft: '草稿',
  queued: '已入队',
  running: '生成中',
  completed: '已完成',
  generated: '已生成',
  filled: '已填充',
  download_pending: '待下载',
  failed: '失败',
  attention: '需要处理',
  recovery_required: '待人工核对',
  recovery_downloading: '补下载中',
  idle: '空闲',
  pending: '等待生成',
  generating: '生成中',
  ready: '已就绪',
  partial_failed: '部分失败',
  remote_pending: '等待云端结果',
  stopped: '已停止',
  resting: '休息中',
  waiting_verification: '等待人工验证',
  waiting_intervention: '等待人工处理',
  paused: '已暂停',
  blocked: '已阻塞',
  starting: '启动中',
  opening: '正在打开',
  capturing: '正在读取对话',
  waiting: '等待操作',
  waiting_for_extension_item: '等待扩展下载',
  downloading: '下载中',
  downloaded: '已下载',
  duplicate_detected: '发现重复视频',
  archiving: '归档中',
  'script:idle': '未生成',
  'script:queued': '排队中',
  'script:ready': '已生成',
  'script:failed': '生成失败',
  'worker:running': '运行中',
}

export type StatusKind = 'job' | 'group' | 'script' | 'worker' | 'file'

export function statusLabel(word: string | null | undefined, kind?: StatusKind): string {
  if (!word) return '—'
  return (kind && STATUS_LABELS[`${kind}:${word}`]) || STATUS_LABELS[word] || word
}

// The tag colour of a status word: done, under way, waiting for the operator, failed.
const STATUS_TYPE_WORDS: Array<[ReadonlyArray<string>, 'success' | 'info' | 'warning' | 'danger' | 'primary']> = [
  [['completed', 'generated', 'filled', 'ready', 'downloaded'], 'success'],
  [['queued', 'running', 'generating', 'pending', 'starting', 'opening', 'capturing', 'downloading', 'archiving', 'recovery_downloading', 'remote_pending'], 'primary'],
  [['attention', 'recovery_required', 'download_pending', 'waiting_verification', 'waiting_intervention', 'waiting', 'waiting_for_extension_item', 'resting', 'paused', 'partial_failed', 'duplicate_detected'], 'warning'],
  [['failed', 'blocked'], 'danger'],
]

export function statusType(word: string | null | undefined): 'success' | 'info' | 'warning' | 'danger' | 'primary' {
  for (const [words, type] of STATUS_TYPE_WORDS) if (word && words.includes(word)) return type
  return 'info'
}
