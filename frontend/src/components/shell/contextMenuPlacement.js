// Where a context menu and its submenus open. The menu's size is assumed
// rather than measured, so the position is known before it is drawn.
export const MENU_WIDTH = 192
export const SUBMENU_WIDTH = 208
export const ITEM_HEIGHT = 33
export const MENU_PADDING = 16
const MARGIN = 8

export function menuPosition(x, y, itemCount, viewport) {
  const height = itemCount * ITEM_HEIGHT + MENU_PADDING
  const left = x + MENU_WIDTH > viewport.width ? Math.max(0, x - MENU_WIDTH) : x
  const top = y + height > viewport.height - MARGIN ? Math.max(MARGIN, y - height) : y
  return { left, top }
}

// A submenu opens on the left when one to the right would pass the window's
// right edge.
export const submenuOpensLeft = (menuLeft, viewportWidth) =>
  menuLeft + MENU_WIDTH + SUBMENU_WIDTH > viewportWidth - MARGIN
