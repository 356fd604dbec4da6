// The list of the manuscript dialog: a folder's files with their ticks, in
// the order its `.build` file keeps. Reading, merging and writing `.build`
// are the tree's own rules (utils/buildOrder.js); this file only speaks in
// rows ({ name, checked }) the way the dialog shows them.
import { BUILD_FILE, buildPathOf, mergeBuild, parseBuild, serializeBuild } from '../../utils/buildOrder.js'

export { BUILD_FILE }

const toRow = (e) => ({ name: e.name, checked: e.included })
const toEntry = (r) => ({ name: r.name, included: !!r.checked })

export const buildFilePath = (folderPath) => buildPathOf(folderPath)

export const parseBuildText = (text) => parseBuild(text).map(toRow)

export const serializeBuildList = (list) => serializeBuild(list.map(toEntry))

// Names listed in `.build` that still exist keep their order and tick; the
// folder's other files follow, sorted by name, unticked.
export const mergeBuildList = (rows, fileNames) => mergeBuild(rows.map(toEntry), fileNames).map(toRow)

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
