// The list of the manuscript dialog: a folder's files with their ticks, in
// the order its `.build` file keeps. One line per entry: "+ name" ticked,
// "- name" unticked, any other non-empty line ticked under its whole name.

export const BUILD_FILE = '.build'

export function buildFilePath(folderPath) {
  return !folderPath || folderPath === '.' ? BUILD_FILE : `${folderPath}/${BUILD_FILE}`
}

export function parseBuildText(text) {
  const entries = []
  for (const raw of String(text ?? '').split('\n')) {
    const line = raw.trim()
    if (!line) continue
    if (line.startsWith('+ ')) entries.push({ name: line.slice(2), checked: true })
    else if (line.startsWith('- ')) entries.push({ name: line.slice(2), checked: false })
    else entries.push({ name: line, checked: true })
  }
  return entries
}

export function serializeBuildList(list) {
  return list.map((e) => `${e.checked ? '+' : '-'} ${e.name}`).join('\n')
}

// Names listed in `.build` that still exist keep their order and tick; the
// folder's other files follow, sorted by name, unticked.
export function mergeBuildList(entries, fileNames) {
  const present = new Set(fileNames)
  const seen = new Set()
  const kept = []
  for (const e of entries) {
    if (!present.has(e.name) || seen.has(e.name)) continue
    seen.add(e.name)
    kept.push({ name: e.name, checked: e.checked })
  }
  const rest = fileNames.filter((n) => !seen.has(n))
  rest.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
  return kept.concat(rest.map((name) => ({ name, checked: false })))
}

// The dragged row is taken out and put in at the target row's position.
export function moveRow(list, from, to) {
  if (from === to || from < 0 || to < 0 || from >= list.length || to >= list.length) return list
  const next = list.slice()
  const [row] = next.splice(from, 1)
  next.splice(to, 0, row)
  return next
}

// A folder at the top of the library: "parent" would put the result in the
// library root.
export function isTopLevel(folderPath) {
  const p = String(folderPath ?? '')
  return !p.includes('/') && !p.includes('\\')
}
