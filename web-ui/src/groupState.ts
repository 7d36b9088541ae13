// What the planning and today pages read off a task group and its jobs: the frozen product's
// name, the group actions its job counts make worth offering, and the job actions by status.
// The console still decides: a refusal comes back as its own text.
import type { GenerationJob, TaskGroup } from './api/records'
import { statusLabel } from './format'

export function productName(group: Pick<TaskGroup, 'product_snapshot'>): string {
  try {
    const snapshot = JSON.parse(group.product_snapshot) as { name?: unknown }
    return typeof snapshot?.name === 'string' ? snapshot.name : ''
  } catch {
    return ''
  }
}

export function marketsText(group: Pick<TaskGroup, 'language_tasks'>): string {
  return group.language_tasks.map((task) => `${task.country}·${task.language}×${task.output_count}`).join('，')
}

export function jobCountsText(group: Pick<TaskGroup, 'job_counts'>): string {
  return Object.entries(group.job_counts ?? {})
    .filter(([, n]) => n > 0)
    .map(([status, n]) => `${statusLabel(status, 'job')} ${n}`)
    .join(' · ')
}

export type GroupActionKey = 'edit' | 'queue' | 'dequeue' | 'restore-filled' | 'restore-failed' | 'reschedule' | 'scripts' | 'delete'

export const GROUP_ACTION_TEXT: Record<GroupActionKey, string> = {
  edit: '编辑',
  queue: '加入队列',
  dequeue: '移出队列',
  'restore-filled': '恢复已填充',
  'restore-failed': '恢复失败任务',
  reschedule: '改期',
  scripts: '生成拍摄脚本',
  delete: '删除',
}

function count(group: TaskGroup, status: string): number {
  return group.job_counts?.[status] ?? 0
}

export function groupActions(group: TaskGroup): GroupActionKey[] {
  const actions: GroupActionKey[] = []
  if (group.status === 'draft') actions.push('edit')
  if (count(group, 'draft') > 0) actions.push('queue')
  if (count(group, 'queued') > 0) actions.push('dequeue')
  if (count(group, 'filled') > 0) actions.push('restore-filled')
  if (count(group, 'failed') > 0) actions.push('restore-failed')
  actions.push('reschedule')
  if (count(group, 'draft') + count(group, 'queued') > 0) actions.push('scripts')
  if (group.status === 'draft') actions.push('delete')
  return actions
}

export type JobActionKey = 'details' | 'creative' | 'run-now' | 'reset'

export const JOB_ACTION_TEXT: Record<JobActionKey, string> = {
  details: '提示词与脚本',
  creative: '修改创意',
  'run-now': '立即生成',
  reset: '重置为草稿',
}

export function jobActions(job: GenerationJob): JobActionKey[] {
  const actions: JobActionKey[] = ['details']
  if (job.status === 'draft') actions.push('creative')
  if (['draft', 'queued', 'recovery_required'].includes(job.status)) actions.push('run-now')
  if (['failed', 'recovery_required'].includes(job.status)) actions.push('reset')
  return actions
}

// Jobs whose videos can be fetched again from their Doubao conversation (or are being fetched).
export function recoveryApplies(job: GenerationJob): boolean {
  if (['failed', 'download_pending', 'recovery_required', 'recovery_downloading'].includes(job.status)) return true
  return job.status === 'completed' && (job.actual_video_count ?? 0) < job.requested_video_count
}

// The local calendar date (the console plans on its own clock, the same desktop).
export function localDate(offsetDays = 0): string {
  const day = new Date()
  day.setDate(day.getDate() + offsetDays)
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${day.getFullYear()}-${pad(day.getMonth() + 1)}-${pad(day.getDate())}`
}
