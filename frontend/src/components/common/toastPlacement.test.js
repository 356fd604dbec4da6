import { describe, expect, it } from 'vitest'
import { besideWidth, DIALOG_CONTROLS, MIN_BESIDE, shownPart, stackPlace, toastTop } from './toastPlacement.js'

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

describe('the stack over a dialog with controls all down its height', () => {
  // "История версий" at 1024×700 with two notices (a stack 204 pixels
  // high): ☆, «Вернуть» and «Удалить» on every row from the top of the
  // list to its bottom, the button row below, the ✕ at the top right.
  const stack = { left: 1024 - 480, right: 1024, height: 204, pad: 16 }
  const rows = Array.from({ length: 11 }, (_, i) => rect(860, 120 + i * 48, 1000, 150 + i * 48))
  const answers = [rect(570, 640, 1000, 672), rect(960, 60, 992, 92)]
  it.each([
    ['waits behind the dialog rather than lie over the rows', [...rows, ...answers], { top: null, behind: true }],
    ['stands above the controls when the list leaves room', [...rows.slice(8), ...answers], { top: 120 + 8 * 48 - 8 - 204 + 16, behind: false }],
    ['stays at the bottom with no dialog', [], { top: null, behind: false }],
  ])('%s', (_, controls, place) => {
    expect(stackPlace(view, stack, (selector) => (selector === DIALOG_CONTROLS ? controls : []))).toEqual(place)
  })

  it.each([
    ['a row inside its list', rect(860, 600, 1000, 630), [rect(300, 100, 1000, 650)], rect(860, 600, 1000, 630)],
    ['a row half scrolled out of its list', rect(860, 630, 1000, 660), [rect(300, 100, 1000, 650)], rect(860, 630, 1000, 650)],
    ['a row scrolled out of its list', rect(860, 700, 1000, 730), [rect(300, 100, 1000, 650), rect(0, 0, 1024, 700)], null],
  ])('counts of %s only what is shown', (_, control, clips, shown) => {
    expect(shownPart(control, clips)).toEqual(shown)
  })
})

describe('notices beside a dialog', () => {
  // The usual notice is 448 pixels wide; the stack has 16 pixels of padding.
  it.each([
    ['the history at 1400×900: narrowed to the room at its right', 1400, [rect(316, 68, 1084, 832)], 1400 - 1084 - 8 - 32],
    ['a small dialog in a wide window: the usual width', 1920, [rect(736, 200, 1184, 500)], 448],
    ['a control sticking out of its box counts too', 1400, [rect(316, 68, 1084, 832), rect(1000, 100, 1200, 130)], null],
    ['the history at 1024×700: too little room', 1024, [rect(128, 52, 896, 648)], null],
    ['no dialog open', 1024, [], null],
  ])('%s', (_, width, boxes, expected) => {
    expect(besideWidth({ width, height: 700 }, boxes, 16, 448)).toBe(expected)
  })

  it('never narrows a notice below the least width', () => {
    const right = 1400 - 8 - 32 - MIN_BESIDE
    expect(besideWidth({ width: 1400 }, [rect(0, 0, right, 10)], 16, 448)).toBe(MIN_BESIDE)
    expect(besideWidth({ width: 1400 }, [rect(0, 0, right + 1, 10)], 16, 448)).toBe(null)
  })
})
