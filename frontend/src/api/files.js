// The files API client. Reads, saves, creations, deletions, renames and
// listings never throw: every failure comes back as { success: false, error }.
import { ref } from 'vue'
import { libraryFetch } from './http.js'
import { requestFolderArchive } from './archives.js'

const q = (path) => encodeURIComponent(path)

// The reason given for a save that got no answer at all.
export const NO_ANSWER = 'редактор не ответил. Проверьте, что он запущен.'

// What the server said of a failure: its own plain text (full disk, a
// read-only library, a name too long…), else the status.
async function failureText(response) {
  try {
    const type = response.headers?.get?.('Content-Type') || ''
    if (!type.includes('application/json')) {
      const said = (await response.clone().text()).trim()
      if (said && said.length <= 300) return said
    }
  } catch {
    // no readable body: the status says it
  }
  return response.statusText || `${response.status}`
}

export function useFilesApi() {
  const isLoading = ref(false)
  let running = 0

  async function track(fn) {
    running++
    isLoading.value = true
    try {
      return await fn()
    } finally {
      running--
      isLoading.value = running > 0
    }
  }

  const readFile = (path) =>
    track(async () => {
      try {
        const response = await libraryFetch(`/api/files/read?path=${q(path)}`)
        if (!response.ok) {
          return {
            success: false,
            content: '',
            status: response.status,
            error: `Failed to read file: ${await failureText(response)}`,
          }
        }
        const content = await response.text()
        const result = { success: true, content }
        const encoding = response.headers.get('X-Content-Encoding')
        if (encoding) result.encoding = encoding
        const source = response.headers.get('X-Encoding-Source')
        if (source === 'auto' || source === 'user') result.encodingSource = source
        result.mismatch = response.headers.get('X-Encoding-Mismatch') === 'true'
        return result
      } catch (err) {
        return { success: false, content: '', error: `Failed to read file: ${err}` }
      }
    })

  const readFileRaw = (path) =>
    track(async () => {
      try {
        const response = await libraryFetch(`/api/files/read?path=${q(path)}&raw=1`)
        if (!response.ok) return { success: false, error: `Failed to read file: ${await failureText(response)}` }
        return { success: true, buffer: await response.arrayBuffer() }
      } catch (err) {
        return { success: false, error: `Failed to read file: ${err}` }
      }
    })

  const writeFile = (path, content, options = {}) =>
    track(async () => {
      let url = `/api/files/write?path=${q(path)}`
      if (options?.encoding) {
        url += `&encoding=${q(options.encoding)}&encoding_source=${q(options.source || 'user')}`
        if (options.lossyReplace) url += '&lossy=replace'
      }
      try {
        const response = await libraryFetch(url, { method: 'POST', body: content })
        if (response.ok) return { success: true }
        const result = { success: false, error: `Failed to save file: ${await failureText(response)}` }
        // `reason`: what the server said, for the writer; its status when
        // it said nothing.
        result.reason = await failureText(response)
        const type = response.headers.get('Content-Type') || ''
        if (!type.includes('application/json')) {
          const said = (await response.text().catch(() => '')).trim()
          if (said) result.reason = said
        } else {
          try {
            const body = await response.json()
            if (typeof body?.message === 'string' && body.message.trim()) result.reason = body.message.trim()
            if (typeof body?.code === 'string') result.code = body.code
            if (result.code === 'encoding_lossy') {
              result.loss = {
                total: typeof body.total === 'number' ? body.total : 0,
                runes: (Array.isArray(body.runes) ? body.runes : []).map((r) => ({
                  rune: typeof r?.rune === 'string' ? r.rune : '',
                  count: typeof r?.count === 'number' ? r.count : 0,
                })),
              }
            }
          } catch {
            // a body that is not JSON leaves only the error text
          }
        }
        return result
      } catch (err) {
        return { success: false, error: `Failed to save file: ${err}`, reason: NO_ANSWER }
      }
    })

  // `reason`: what the server said of a refusal (a name it cannot take, a
  // folder it may not write in…), for the writer; NO_ANSWER without one.
  const simple = (method, url, prefix) =>
    track(async () => {
      try {
        const response = await libraryFetch(url, { method })
        if (response.ok) return { success: true }
        const reason = await failureText(response)
        return { success: false, error: `${prefix}${reason}`, reason }
      } catch (err) {
        return { success: false, error: `${prefix}${err}`, reason: NO_ANSWER }
      }
    })

  const createFile = (path) => simple('POST', `/api/files/new?path=${q(path)}`, 'Failed to create file: ')
  const createFolder = (path) => simple('POST', `/api/folders/new?path=${q(path)}`, 'Failed to create folder: ')
  const deleteFile = (path) => simple('DELETE', `/api/files/delete?path=${q(path)}`, 'Failed to delete file: ')

  // The rename endpoint reads its two values from the query, not a body.
  const renameFile = (path, newName) =>
    simple('POST', `/api/files/rename?path=${q(path)}&newName=${q(newName)}`, 'Failed to rename: ')

  const readDirectory = (path = '.') =>
    track(async () => {
      try {
        const response = await libraryFetch(`/api/files/tree?path=${q(path)}`)
        if (!response.ok) {
          return { success: false, files: [], error: `Failed to read directory: ${await failureText(response)}` }
        }
        const body = await response.json()
        return { success: true, files: body?.files ?? null }
      } catch (err) {
        return { success: false, files: [], error: `Failed to read directory: ${err}` }
      }
    })

  // Moves and copies answer plain text; the tree only needs to know whether
  // they happened and what the server said otherwise.
  const transfer = (kind, sourcePath, targetPath) =>
    track(async () => {
      try {
        const response = await libraryFetch(`/api/files/${kind}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ sourcePath, targetPath }),
        })
        if (response.ok) return { success: true }
        return {
          success: false,
          error: await response.text(),
          status: response.status,
        }
      } catch (err) {
        return { success: false, error: String(err), status: 0 }
      }
    })

  const moveFile = (sourcePath, targetPath) => transfer('move', sourcePath, targetPath)
  const copyFile = (sourcePath, targetPath) => transfer('copy', sourcePath, targetPath)

  function downloadFile(path) {
    try {
      const link = document.createElement('a')
      link.href = `/api/files/download?path=${q(path)}`
      const parts = String(path).split('/').filter(Boolean)
      link.download = parts.length ? parts[parts.length - 1] : 'download'
      link.style.display = 'none'
      document.body.appendChild(link)
      link.click()
      link.remove()
    } catch (err) {
      console.error('Failed to download file:', err)
      throw err
    }
  }

  // The archive's switches travel as query parameters (api/archives.js).
  const downloadFolder = (path, options = {}) => track(() => requestFolderArchive(path, options))

  const buildText = (folderPath, files, buildLocation) =>
    track(async () => {
      try {
        const response = await libraryFetch('/api/files/build', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ folderPath, files, buildLocation }),
        })
        if (!response.ok) {
          const reason = await failureText(response)
          return { success: false, error: `Failed to build text: ${reason}`, reason }
        }
        const body = await response.json()
        return { success: true, path: body.path }
      } catch (err) {
        return { success: false, error: `Failed to build text: ${err}`, reason: NO_ANSWER }
      }
    })

  return {
    isLoading,
    readFile,
    readFileRaw,
    writeFile,
    createFile,
    createFolder,
    deleteFile,
    renameFile,
    readDirectory,
    moveFile,
    copyFile,
    downloadFile,
    downloadFolder,
    buildText,
  }
}
