// The `.build` file of a folder: the order of its entries and, for manuscript
// assembly, which of them are included. One entry per line, "+ name" or
// "- name"; a bare line counts as included.

export const BUILD_FILE = '.build'

export function parseBuild(text) {
  const entries = []
  for (const raw of String(text ?? '').split('\n')) {
    const line = raw.trim()
    if (!line) continue
    if (line.startsWith('+ ')) entries.push({ name: line.slice(2), included: true })
    else if (line.startsWith('- ')) entries.push({ name: line.slice(2), included: false })
    else entries.push({ name: line, included: true })
  }
  return entries
}

export function serializeBuild(entries) {
  return entries.map((e) => `${e.included ? '+' : '-'} ${e.name}`).join('\n')
}

// Keeps the listed entries that still exist, in their order, and appends the
// folder's other names (code-unit order) as excluded entries.
// A name listed twice keeps its first place.
export function mergeBuild(entries, names) {
  const present = new Set(names)
  const keptNames = new Set()
  const kept = []
  for (const e of entries) {
    if (!present.has(e.name) || keptNames.has(e.name)) continue
    keptNames.add(e.name)
    kept.push({ ...e })
  }
  const rest = names.filter((n) => !keptNames.has(n))
  rest.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
  return kept.concat(rest.map((name) => ({ name, included: false })))
}

// Orders listed tree entries: those named in the build list first, in its
// order, then the others by locale-aware name comparison.
export function orderEntries(entries, buildEntries) {
  const rank = new Map()
  buildEntries.forEach((e, i) => {
    if (!rank.has(e.name)) rank.set(e.name, i)
  })
  const named = entries.filter((e) => rank.has(e.name))
  const others = entries.filter((e) => !rank.has(e.name))
  named.sort((a, b) => rank.get(a.name) - rank.get(b.name))
  others.sort((a, b) => a.name.localeCompare(b.name))
  return named.concat(others)
}

export const AFTER_PREFIX = '__after__'

export function lastSegment(path) {
  const parts = String(path ?? '').split('/').filter(Boolean)
  return parts.length ? parts[parts.length - 1] : ''
}

export function parentOf(path) {
  const i = String(path ?? '').lastIndexOf('/')
  return i < 0 ? '.' : path.slice(0, i)
}

export function joinPath(folder, name) {
  return !folder || folder === '.' ? name : `${folder}/${name}`
}

export function buildPathOf(folder) {
  return joinPath(folder, BUILD_FILE)
}

// Moves `movedName` before the anchor (or after it for an "__after__" position)
// in a merged build list; an unknown anchor puts it at the end.
export function placeInBuild(entries, movedName, insertBeforePath) {
  const list = entries.map((e) => ({ ...e }))
  const at = list.findIndex((e) => e.name === movedName)
  const moved = at >= 0 ? list.splice(at, 1)[0] : { name: movedName, included: false }
  let after = false
  let anchorPath = insertBeforePath ?? ''
  if (anchorPath.startsWith(AFTER_PREFIX)) {
    after = true
    anchorPath = anchorPath.slice(AFTER_PREFIX.length)
  }
  const anchor = list.findIndex((e) => e.name === lastSegment(anchorPath))
  if (anchor < 0) list.push(moved)
  else list.splice(after ? anchor + 1 : anchor, 0, moved)
  return list
}
