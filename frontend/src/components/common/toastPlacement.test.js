import { describe, expect, it } from 'vitest'
import { DIALOG_ANSWERS, DIALOG_BUTTONS, DIALOG_ROW, stackTop, toastTop } from './toastPlacement.js'

// A window of 1024×700 and a stack of one notice at its right edge: 448
// pixels wide and 60 high, in a container with 16 pixels of padding.
const view = { height: 700 }
const stack = { left: 1024 - 480, right: 1024, height: 92, pad: 16 }
const rect = (left, top, right, bottom) => ({ left, top, right, bottom })

describe('where the notices stand', () => {
  it.each([
    ['at the bottom with no dialog', [], null],
    ['at the bottom beside a narrow dialog', [rect(300, 600, 500, 640)], null],
    // "Все версии" at 1024×700: its "Закрыть" in the bottom row, its ✕ at
    // the top right.
    ['just above the button row it would cover', [rect(144, 612, 880, 644), rect(840, 60, 872, 92)], 612 - 8 - 92 + 16],
    ['above a tall block of buttons that reaches the bottom', [rect(600, 100, 1000, 700)], 100 - 8 - 92 + 16],
    ['in the gap between two rows', [rect(600, 0, 1000, 100), rect(600, 250, 1000, 700)], 250 - 8 - 92 + 16],
    ['nowhere when every place covers a button', [rect(600, 0, 1000, 700)], undefined],
  ])('%s', (_, avoid, top) => {
    expect(toastTop(view, stack, avoid)).toBe(top)
  })

  it('lets the padding lie over a button', () => {
    // The row ends 10 pixels above the window's bottom: inside the padding.
    expect(toastTop(view, stack, [rect(600, 690, 1000, 700)])).toBe(null)
  })
})

describe('where a tall stack stands over a dialog in a small window', () => {
  // A notice of eight lines (258 pixels with the padding) over "Все версии"
  // at 800×600: its ✕ at the top right, its button row ("Закрыть") below.
  // No place keeps both free.
  const view = { height: 600 }
  const stack = { left: 305, right: 785, height: 258, pad: 16 }
  const close = rect(712, 192, 744, 224)
  const row = rect(57, 360, 728, 392)
  const closeButton = rect(634, 360, 728, 392)
  it.each([
    ['leaves the button row free and lies over the ✕', { [DIALOG_BUTTONS]: [close, closeButton], [DIALOG_ANSWERS]: [row, close], [DIALOG_ROW]: [row] }, 360 - 8 - 258 + 16],
    ['stays at the bottom over a dialog with no button row', { [DIALOG_BUTTONS]: [close], [DIALOG_ANSWERS]: [close], [DIALOG_ROW]: [] }, null],
  ])('%s', (_, rects, top) => {
    expect(stackTop(view, stack, (selector) => rects[selector] ?? [])).toBe(top)
  })
})
