// What the operator may do with a publication task in its stored state, read from the status,
// the quality status, the workflow and the final-publish intent exactly as the console sent
// them. The console decides; the page only leaves out the buttons it would refuse anyway, and
// shows the console's own refusal for anything it offers.
import type { PublicationTask } from './api/records'

export const TASK_STATUS_LABELS: Record<string, string> = {
  draft: '待填表',
  preparing: '准备中',
  filling: '填表中',
  ready_for_manual_publish: '待人工发布',
  manually_confirmed: '已发布',
  failed: '失败',
  attention: '需处理',
  cancelled: '已取消',
}

export const TASK_STATUS_TYPES: Record<string, 'success' | 'info' | 'warning' | 'danger' | 'primary'> = {
  draft: 'info',
  preparing: 'primary',
  filling: 'primary',
  ready_for_manual_publish: 'warning',
  manually_confirmed: 'success',
  failed: 'danger',
  attention: 'danger',
  cancelled: 'info',
}

export const QUALITY_STATUS_LABELS: Record<string, string> = {
  not_required: '无需质检',
  submission_pending: '质检提交待确认',
  checking: '质检中',
  passed_ready_to_publish: '质检通过待发布',
  failed: '质检失败',
  published: '质检后已发布',
}

export const WORKFLOW_LABELS: Record<string, string> = {
  western_direct: '欧美直发',
  western_quality: '欧美质检',
  apac_direct: '亚太直发',
}

export const MODE_LABELS: Record<string, string> = {
  manual: '人工发布',
  scheduled_publish: '定时自动发布',
  scheduled_fill: '定时自动发布',
}

export const FINAL_PENDING_TEXT = '最终发布待确认'

// Tasks whose run moves on by itself: the list reads them again every few seconds.
export const RUNNING_STATUSES = ['preparing', 'filling', 'ready_for_manual_publish']
// Tasks that wait for the operator, counted at the menu entry.
export const WAITING_STATUSES = ['attention', 'ready_for_manual_publish']

export type TaskActionKey =
  | 'prepare' | 'check-quality' | 'confirm' | 'confirm-not-published' | 'reset' | 'direct-publish'
  | 'cancel' | 'delete' | 'revoke' | 'recover' | 'edit'

function one(status: string, ...allowed: string[]) {
  return allowed.includes(status)
}

// The actions a task's state allows, in the order the row shows them.
export function taskActions(task: PublicationTask): TaskActionKey[] {
  const { status, quality_status: quality, publication_workflow: workflow } = task
  // A final publish may have gone out: only the operator's word on what the platform shows.
  if (task.final_submission_at) return ['confirm', 'confirm-not-published']
  const actions: TaskActionKey[] = []
  const qualityBusy = one(quality, 'submission_pending', 'checking', 'passed_ready_to_publish')
  if (one(status, 'draft', 'failed', 'attention', 'cancelled') && !qualityBusy) actions.push('prepare')
  if (workflow === 'western_quality' && !one(status, 'cancelled', 'manually_confirmed') && qualityBusy) actions.push('check-quality')
  if (one(status, 'attention', 'ready_for_manual_publish') && !one(quality, 'checking', 'submission_pending')) actions.push('confirm')
  if (one(status, 'preparing', 'filling')) actions.push('recover')
  if (one(status, 'failed', 'attention', 'ready_for_manual_publish', 'cancelled')) actions.push('reset')
  if (workflow === 'western_quality' && one(status, 'failed', 'attention', 'ready_for_manual_publish', 'cancelled') && one(quality, 'not_required', 'failed'))
    actions.push('direct-publish')
  if (one(status, 'draft', 'failed', 'attention', 'cancelled')) actions.push('edit')
  if (one(status, 'draft', 'failed', 'attention', 'ready_for_manual_publish')) actions.push('cancel')
  if (status === 'manually_confirmed') actions.push('revoke')
  if (one(status, 'draft', 'failed', 'attention', 'cancelled')) actions.push('delete')
  return actions
}

export const ACTION_TEXT: Record<TaskActionKey, string> = {
  prepare: '开始填表',
  'check-quality': '检查质检结果',
  confirm: '确认已发布',
  'confirm-not-published': '确认未发布后重试',
  reset: '重置',
  'direct-publish': '切换为直发',
  cancel: '取消',
  delete: '删除',
  revoke: '撤销发布回写',
  recover: '停止并转人工',
  edit: '编辑',
}
