import { onBeforeUnmount, ref } from 'vue'
import { messageOf } from './api/client'

// No route reports that a browser window the console opened for a profile has closed: the page
// reads the profiles until the profile's window lease is gone, then lets the caller finish (for
// a login window, ask the console to confirm it against the profile folder). Used by both
// profile pages.
export interface WatchedProfile {
  id: string
  name: string
  session_lock: unknown
  login_window: { state: 'open' | 'closed' | 'failed'; message: string } | null
}

export interface WindowWatch<K extends string> {
  profileId: string
  name: string
  kind: K
  state: 'open' | 'checking' | 'done' | 'failed'
  message: string
}

export interface WindowWatchOptions<P extends WatchedProfile, K extends string> {
  // Reads the profiles; the answer is also handed to `apply` so the page shows it.
  list: () => Promise<P[]>
  apply: (profiles: P[]) => void
  // Runs once the window is gone; `say` shows a step's text. Answers the closing text.
  finish: (watch: WindowWatch<K>, profile: P, say: (message: string) => void) => Promise<string>
  // Reads the page's data again once a watch ended.
  reload: () => Promise<unknown>
}

const POLL_MS = 2000

export function useWindowWatch<P extends WatchedProfile, K extends string>(options: WindowWatchOptions<P, K>) {
  const watches = ref<WindowWatch<K>[]>([])
  let pollTimer: number | undefined

  function schedulePoll() {
    if (pollTimer === undefined) pollTimer = window.setTimeout(poll, POLL_MS)
  }

  function watchWindow(profile: { id: string; name: string }, kind: K, message: string) {
    watches.value = watches.value.filter((watch) => watch.profileId !== profile.id)
    watches.value.push({ profileId: profile.id, name: profile.name, kind, state: 'open', message })
    schedulePoll()
  }

  async function finishWindow(watch: WindowWatch<K>, profile: P) {
    // A window that never opened ends like a closed one (its lease goes): its own log tells.
    if (profile.login_window?.state === 'failed') {
      watch.state = 'failed'
      watch.message = `窗口未能打开：${profile.login_window.message}`
      return
    }
    watch.state = 'checking'
    try {
      watch.message = await options.finish(watch, profile, (message) => (watch.message = message))
      watch.state = 'done'
    } catch (error) {
      watch.state = 'failed'
      watch.message = messageOf(error)
    }
    await options.reload()
  }

  async function poll() {
    pollTimer = undefined
    const open = watches.value.filter((watch) => watch.state === 'open')
    if (open.length === 0) return
    let profiles: P[]
    try {
      profiles = await options.list()
      options.apply(profiles)
    } catch {
      schedulePoll()
      return
    }
    for (const watch of open) {
      const profile = profiles.find((p) => p.id === watch.profileId)
      if (!profile) {
        watch.state = 'failed'
        watch.message = 'Profile 已不存在'
        continue
      }
      if (profile.session_lock) continue
      await finishWindow(watch, profile)
    }
    if (watches.value.some((watch) => watch.state === 'open')) schedulePoll()
  }

  function dismiss(profileId: string) {
    watches.value = watches.value.filter((watch) => watch.profileId !== profileId)
  }

  onBeforeUnmount(() => {
    if (pollTimer !== undefined) window.clearTimeout(pollTimer)
  })

  return { watches, watchWindow, dismiss }
}
