// The mark the file tree shows for a path, from the version store's watch
// list: "off" inside an excluded or marked path, "root" on a watched book.
export const emptyTrackingState = () => ({ roots: [], excluded: [], marked: [], imagesOff: [] })

const within = (path, base) => path === base || path.startsWith(`${base}/`)

export function trackingMark(path, state) {
  if (!state) return null
  const off = [...(state.excluded ?? []), ...(state.marked ?? [])]
  if (off.some((p) => within(path, p))) return 'off'
  if ((state.roots ?? []).includes(path)) return 'root'
  return null
}
