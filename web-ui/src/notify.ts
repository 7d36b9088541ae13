import { ElMessage } from 'element-plus'
import { messageOf } from './api/client'

export function showError(error: unknown): void {
  ElMessage({ type: 'error', message: messageOf(error), showClose: true, duration: 8000, grouping: true })
}

export function showSuccess(message: string): void {
  ElMessage({ type: 'success', message, duration: 2500 })
}

export function showInfo(message: string): void {
  ElMessage({ type: 'info', message, duration: 2500 })
}
