// Page-side helpers for document encodings and for deciding what a tab is.

export const IMAGE_EXTENSIONS = ['.png', '.jpg', '.jpeg', '.gif', '.webp', '.bmp', '.svg', '.ico']

export const BINARY_EXTENSIONS = [
  '.exe', '.dll', '.so', '.dylib', '.bin', '.dat', '.db', '.sqlite', '.sqlite3', '.zip', '.tar',
  '.gz', '.bz2', '.7z', '.rar', '.pdf', '.doc', '.docx', '.xls', '.xlsx', '.ppt', '.pptx', '.odt',
  '.ods', '.odp', '.mp3', '.mp4', '.avi', '.mov', '.wmv', '.flv', '.webm', '.ogg', '.wav', '.flac',
  '.aac', '.wma', '.m4a', '.m4v', '.mkv', '.mpg', '.mpeg', '.3gp', '.iso', '.dmg', '.pkg', '.deb',
  '.rpm', '.msi', '.app', '.apk', '.ipa', '.woff', '.woff2', '.ttf', '.otf', '.eot',
]

const endsWithAny = (path, list) => {
  const lower = String(path).toLowerCase()
  return list.some((ext) => lower.endsWith(ext))
}

export const isImagePath = (path) => endsWithAny(path, IMAGE_EXTENSIONS)
export const isBinaryPath = (path) => endsWithAny(path, BINARY_EXTENSIONS)
export const isMarkdownPath = (path) => endsWithAny(path, ['.md', '.markdown'])

// A text that holds NUL, or whose first 1000 characters are more than a tenth
// control characters, is not something the editor can hold.
export function looksBinary(text) {
  if (!text) return false
  if (text.includes('\0')) return true
  const head = text.slice(0, 1000)
  let control = 0
  for (let i = 0; i < head.length; i++) {
    const c = head.charCodeAt(i)
    if ((c < 32 && c !== 9 && c !== 10 && c !== 13) || c === 127) control++
  }
  return control > head.length / 10
}

// "blocked-unknown", "first-save" or "plain": whether a tab may be saved
// without asking the user about its encoding.
export function encodingState(tab) {
  if (tab.encoding === 'unknown') return 'blocked-unknown'
  if (tab.encoding && tab.encoding !== 'utf-8' && tab.encodingSource !== 'user' && tab.encodingConfirmed !== true) {
    return 'first-save'
  }
  return 'plain'
}

function decodeUtf16be(bytes) {
  let start = 0
  if (bytes.length >= 2 && bytes[0] === 0xfe && bytes[1] === 0xff) start = 2
  let out = ''
  const n = bytes.length
  for (let i = start; i < n; i += 2) {
    if (i + 1 >= n) {
      out += '\uFFFD'
      break
    }
    const unit = (bytes[i] << 8) | bytes[i + 1]
    if (unit >= 0xd800 && unit <= 0xdbff) {
      if (i + 3 < n) {
        const next = (bytes[i + 2] << 8) | bytes[i + 3]
        if (next >= 0xdc00 && next <= 0xdfff) {
          out += String.fromCharCode(unit, next)
          i += 2
          continue
        }
      }
      out += '\uFFFD'
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      out += '\uFFFD'
    } else {
      out += String.fromCharCode(unit)
    }
  }
  return out
}

// Decodes raw file bytes with a label, never failing: labels the browser does
// not know fall back to UTF-8, except UTF-16BE which is decoded here.
export function decodeBytes(buffer, label) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer)
  label = String(label ?? '').trim().toLowerCase() || 'utf-8'
  let decoder = null
  try {
    decoder = new TextDecoder(label, { fatal: false })
  } catch {
    decoder = null
  }
  if (decoder) return decoder.decode(bytes)
  if (label === 'utf-16be') return decodeUtf16be(bytes)
  return new TextDecoder('utf-8', { fatal: false }).decode(bytes)
}

// The short name shown for a label in the tab strip. Labels are shown as they
// are until the encoding list with display names is added.
let displayNames = {}
export function setEncodingDisplayNames(names) {
  displayNames = names || {}
}
export function encodingDisplayName(label) {
  return displayNames[label] || label
}
