import { ref } from 'vue'
import type { PublicationTask } from './api/records'
import { tasksApi } from './api/publication'
import { WAITING_STATUSES } from './taskState'

// Tasks that wait for the operator (attention, or a filled form waiting for the final click),
// counted at the menu entry of the task page. The task page hands over every list it reads; the
// shell reads the list itself now and then.
export const waitingTaskCount = ref(0)

export function countWaiting(tasks: PublicationTask[]) {
  waitingTaskCount.value = tasks.filter((task) => WAITING_STATUSES.includes(task.status)).length
}

export async function refreshWaitingCount() {
  try {
    countWaiting(await tasksApi.list())
  } catch {
    // the shell's own health read reports a console that does not answer
  }
}
