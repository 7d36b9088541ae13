import { onBeforeUnmount } from 'vue'

// Following a child's status file: `read` again every `intervalMs` while `active` says the
// child is still expected to write, one read at a time; every follow ends with the page (or the
// component) that started it.
export function useStatusFollow(intervalMs = 2000) {
  const timers = new Map<string, number>()
  let ended = false

  function stop(key: string) {
    const timer = timers.get(key)
    if (timer !== undefined) window.clearTimeout(timer)
    timers.delete(key)
  }

  function follow<T>(key: string, read: () => Promise<T>, active: (value: T) => boolean, apply: (value: T) => void, fail: (error: unknown) => void) {
    stop(key)
    const step = async () => {
      timers.delete(key)
      if (ended) return
      try {
        const value = await read()
        if (ended) return
        apply(value)
        if (!active(value)) return
      } catch (error) {
        if (ended) return
        fail(error)
        return
      }
      timers.set(key, window.setTimeout(step, intervalMs))
    }
    timers.set(key, window.setTimeout(step, 0))
  }

  onBeforeUnmount(() => {
    ended = true
    for (const key of [...timers.keys()]) stop(key)
  })

  return { follow, stop }
}
