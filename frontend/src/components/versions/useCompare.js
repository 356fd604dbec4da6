// The comparison a history dialog opens over its list of versions: one at a
// time, shown in VersionCompareModal.
import { reactive } from 'vue'
import { failureText } from '../../api/versions.js'

const closed = () => ({ open: false, loading: false, diff: null, fileDiff: null, error: '' })

export function useCompare() {
  const compare = reactive(closed())

  // request() gives what the comparison found: { diff } for a path,
  // { fileDiff } for one file.
  async function runCompare(request) {
    Object.assign(compare, { ...closed(), open: true, loading: true })
    try {
      Object.assign(compare, await request())
    } catch (err) {
      compare.error = failureText(err, 'Не удалось сравнить.')
    } finally {
      compare.loading = false
    }
  }

  const resetCompare = () => Object.assign(compare, closed())

  return { compare, runCompare, resetCompare }
}
