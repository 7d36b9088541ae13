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
