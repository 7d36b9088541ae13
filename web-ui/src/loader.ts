import { ref } from 'vue'
import { messageOf } from './api/client'

// The read of a page: a loading flag for the first (not the quiet) reads, and the error text
// shown in place of the data when the read failed.
export function useLoader<T>(fetcher: () => Promise<T>, apply: (value: T) => void) {
  const loading = ref(false)
  const error = ref('')
  async function load(quiet = false) {
    if (!quiet) loading.value = true
    try {
      apply(await fetcher())
      error.value = ''
    } catch (failure) {
      error.value = messageOf(failure)
    } finally {
      loading.value = false
    }
  }
  return { loading, error, load }
}
