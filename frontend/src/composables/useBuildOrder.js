// Reading and writing a folder's `.build` through the files API client.
import {
  BUILD_FILE,
  buildPathOf,
  lastSegment,
  mergeBuild,
  orderEntries,
  parseBuild,
  placeInBuild,
  serializeBuild,
} from '../utils/buildOrder.js'

export function useBuildOrder(files) {
  async function readBuild(folder) {
    const result = await files.readFile(buildPathOf(folder))
    return result.success ? parseBuild(result.content) : null
  }

  // Entries of a listed folder in the order its `.build` gives; without a
  // readable `.build` the listing keeps the server's name order.
  async function orderFolder(folder, entries) {
    try {
      const build = await readBuild(folder)
      if (!build) return entries
      return orderEntries(entries, build)
    } catch {
      return entries
    }
  }

  async function mergedBuild(folder) {
    const build = (await readBuild(folder)) ?? []
    const listing = await files.readDirectory(folder)
    if (!listing.success) return null
    const names = (listing.files ?? []).map((f) => f.name).filter((n) => n !== BUILD_FILE)
    return mergeBuild(build, names)
  }

  // After something arrived in a folder, `.build` lists every name the folder
  // now holds (hidden ones too) so the new entry has a place to be moved from.
  async function refreshBuild(folder) {
    const merged = await mergedBuild(folder)
    if (!merged) return false
    const saved = await files.writeFile(buildPathOf(folder), serializeBuild(merged))
    if (!saved.success) console.error('Failed to update .build:', saved.error)
    return saved.success
  }

  async function reorder(folder, movedPath, insertBeforePath) {
    try {
      const merged = await mergedBuild(folder)
      if (!merged) return false
      const placed = placeInBuild(merged, lastSegment(movedPath), insertBeforePath)
      const saved = await files.writeFile(buildPathOf(folder), serializeBuild(placed))
      if (!saved.success) throw new Error(saved.error)
      return true
    } catch (err) {
      console.error('Failed to reorder in .build:', err)
      return false
    }
  }

  return { readBuild, orderFolder, refreshBuild, reorder }
}
