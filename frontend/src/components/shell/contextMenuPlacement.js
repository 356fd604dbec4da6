// Where a context menu and its submenus open. Before the menu is drawn its
// size is assumed; once drawn it is measured (a menu is as wide as its longest
// label) and placed again with the real width.
export const MENU_WIDTH = 192
export const SUBMENU_WIDTH = 208
export const ITEM_HEIGHT = 33
export const MENU_PADDING = 16
const MARGIN = 8

export function menuPosition(x, y, itemCount, viewport, width = MENU_WIDTH) {
  const height = itemCount * ITEM_HEIGHT + MENU_PADDING
  const left = x + width > viewport.width ? Math.max(0, x - width) : x
  const top = y + height > viewport.height - MARGIN ? Math.max(MARGIN, y - height) : y
  return { left, top }
}

// A submenu opens on the left when one to the right would pass the window's
// right edge.
export const submenuOpensLeft = (menuLeft, viewportWidth, width = MENU_WIDTH, submenuWidth = SUBMENU_WIDTH) =>
  menuLeft + width + submenuWidth > viewportWidth - MARGIN

// How far a submenu moves up from the item that opens it so that its bottom
// stays inside the window; it never moves above the window's top margin.
export function submenuOffset(itemTop, height, viewportHeight) {
  const overflow = itemTop + height - (viewportHeight - MARGIN)
  if (overflow <= 0) return 0
  return -Math.min(overflow, Math.max(0, itemTop - MARGIN))
}
