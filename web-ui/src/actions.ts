import { reactive } from 'vue'
import { ElMessageBox } from 'element-plus'
import { showError, showSuccess } from './notify'

// One operator action on a page: its button shows busy under `key`, a failure is shown as the
// console's message, a success as `success`, and the page's data is read again either way.
export function useActions(reload: () => Promise<unknown>) {
  const busy = reactive<Record<string, boolean>>({})
  async function run(key: string, action: () => Promise<unknown>, success?: string): Promise<boolean> {
    busy[key] = true
    let done = false
    try {
      await action()
      done = true
      if (success) showSuccess(success)
    } catch (error) {
      showError(error)
    } finally {
      busy[key] = false
      await reload()
    }
    return done
  }
  return { busy, run }
}

// A question before a step that changes or removes something; false when the operator declines.
export async function confirmed(message: string, title: string, confirmText: string): Promise<boolean> {
  try {
    await ElMessageBox.confirm(message, title, { type: 'warning', confirmButtonText: confirmText, cancelButtonText: '取消' })
    return true
  } catch {
    return false
  }
}
