import { describe, expect, it } from 'vitest'
import { toastTop } from './toastPlacement.js'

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
