// The buttons of an editor's toolbar and of its bubble menu, in order. A
// button shows its icon, or its label where it has no icon; a button with
// visible false is left out; the entry with sizeField stands for the font
// size field.
import { computed } from 'vue'
import {
  PhBookmarks,
  PhChartBar,
  PhClipboardText,
  PhCodeBlock,
  PhGearSix,
  PhCornersOut,
  PhEraser,
  PhImage,
  PhLineSegment,
  PhLink,
  PhMagicWand,
  PhFrameCorners,
  PhListBullets,
  PhListNumbers,
  PhMinus,
  PhParagraph,
  PhPlus,
  PhQuotes,
  PhRobot,
  PhTextAlignCenter,
  PhTextAlignJustify,
  PhTextAlignLeft,
  PhTextAlignRight,
  PhTextB,
  PhTextHFive,
  PhTextHFour,
  PhTextHOne,
  PhTextHSix,
  PhTextHThree,
  PhTextHTwo,
  PhTextIndent,
  PhTextItalic,
  PhTextOutdent,
  PhTextStrikethrough,
  PhX,
} from '@phosphor-icons/vue'

const headingIcons = [PhTextHOne, PhTextHTwo, PhTextHThree, PhTextHFour, PhTextHFive, PhTextHSix]

// Where the font size field stands among the toolbar buttons.
const SIZE_FIELD = { title: 'Размер шрифта', sizeField: true }

// editor: the editor's ref; settings: the editor settings (computed);
// useAI(), enableBookmarks(): the props of the same names; aids: the
// writing aids; ai: the AI check of the editor; modes: the display modes;
// actions: { changeTextSize(delta), openBookmarks(), openSettings(),
// closeBubble() }.
export function createToolbarButtons({ editor, settings, useAI, enableBookmarks, aids, ai, modes, actions }) {
  const alignTo = (align) => aids.align(align)

  function changeIndent(sign) {
    const step = typeof settings.value.indentSize === 'number' ? settings.value.indentSize : 3
    editor.value?.chain().focus().changeIndent(sign * step).run()
  }

  // The AI check's button, in the toolbar and the bubble menu while the
  // check is switched on.
  const aiButton = computed(() => ({
    title: 'Проверить искином (Alt+Y)',
    icon: PhRobot,
    action: () => ai.checkTextWithAI(),
    visible: useAI(),
    loading: ai.isCheckingAI.value,
    disabled: ai.isCheckingAI.value,
    testId: 'ai-check-button',
  }))

  const toolbarButtons = computed(() => {
    const ed = editor.value
    const run = (fn) => () => fn(ed.chain().focus()).run()
    const active = (name, attrs) => !!ed?.isActive(name, attrs)
    const levels = settings.value.useExtendedHeaders === true ? [1, 2, 3, 4, 5, 6] : [1, 2, 3]
    return [
      { title: 'Полужирный (Ctrl+B)', icon: PhTextB, action: run((c) => c.toggleBold()), active: active('bold') },
      { title: 'Курсив (Ctrl+I)', icon: PhTextItalic, action: run((c) => c.toggleItalic()), active: active('italic') },
      {
        title: 'Зачеркнутый (Ctrl+Shift+X)',
        icon: PhTextStrikethrough,
        action: run((c) => c.toggleStrike()),
        active: active('strike'),
      },
      { title: 'Параграф', icon: PhParagraph, action: run((c) => c.setParagraph()), active: active('paragraph') },
      ...levels.map((level) => ({
        title: `Заголовок ${level} (Ctrl+Alt+${level})`,
        icon: headingIcons[level - 1],
        action: run((c) => c.toggleHeading({ level })),
        active: active('heading', { level }),
      })),
      {
        title: 'Маркированный список (Ctrl+Shift+8)',
        icon: PhListBullets,
        action: run((c) => c.toggleBulletList()),
        active: active('bulletList'),
      },
      {
        title: 'Нумерованный список (Ctrl+Shift+7)',
        icon: PhListNumbers,
        action: run((c) => c.toggleOrderedList()),
        active: active('orderedList'),
      },
      {
        title: 'Блок кода (Ctrl+Alt+C)',
        icon: PhCodeBlock,
        action: run((c) => c.toggleCodeBlock()),
        active: active('codeBlock'),
      },
      {
        title: 'Цитата (Ctrl+Shift+B)',
        icon: PhQuotes,
        action: run((c) => c.toggleBlockquote()),
        active: active('blockquote'),
      },
      { title: 'Ссылка (Ctrl+K)', icon: PhLink, action: () => aids.openLinkDialog(), active: active('link') },
      { title: 'Изображение', icon: PhImage, action: () => aids.insertImage(), active: false },
      { title: 'По левому краю', icon: PhTextAlignLeft, action: () => alignTo('left'), active: false },
      { title: 'По центру', icon: PhTextAlignCenter, action: () => alignTo('center'), active: false },
      { title: 'По правому краю', icon: PhTextAlignRight, action: () => alignTo('right'), active: false },
      { title: 'По ширине', icon: PhTextAlignJustify, action: () => alignTo('justify'), active: false },
      { title: 'Увеличить отступ', icon: PhTextIndent, action: () => changeIndent(1), active: false },
      { title: 'Уменьшить отступ', icon: PhTextOutdent, action: () => changeIndent(-1), active: false },
      { title: 'Форматирование художественного текста', icon: PhMagicWand, action: () => aids.formatText(), active: false },
      { title: 'Очистить форматирование текста', icon: PhEraser, action: () => aids.clearFormatting(), active: false },
      { title: 'Горизонтальная линия', icon: PhLineSegment, action: () => aids.insertRule(), active: false },
      SIZE_FIELD,
      { title: 'Уменьшить размер текста', icon: PhMinus, action: () => actions.changeTextSize(-2) },
      { title: 'Увеличить размер текста', icon: PhPlus, action: () => actions.changeTextSize(2) },
      { title: 'Полноэкранный режим', icon: PhCornersOut, action: modes.toggleFullscreen, active: modes.fullscreen.value },
      { title: 'Не отвлекаться', icon: PhFrameCorners, action: modes.toggleDistractionFree },
      {
        title: 'Закладки',
        icon: PhBookmarks,
        action: actions.openBookmarks,
        testId: 'editor-bookmarks',
        visible: enableBookmarks(),
      },
      {
        title: 'Режим фокуса',
        label: '∗',
        extraClass: 'font-bold',
        action: modes.toggleFocusMode,
        active: modes.focusMode.value,
      },
      { title: 'Настройки', icon: PhGearSix, action: actions.openSettings, testId: 'editor-settings' },
      { title: 'Автоцентрирование', label: '⇊', action: modes.toggleAutoCenter, active: modes.autoCenter.value },
      { title: 'История буфера обмена', icon: PhClipboardText, action: () => (aids.state.clipboard.visible = true) },
      { title: 'Статистика', icon: PhChartBar, action: () => aids.showTextStatistics() },
      aiButton.value,
    ].filter((b) => b.visible !== false)
  })

  // Two rows: closing and marks, then alignment (the font size field ends it).
  const bubbleRows = computed(() => {
    const ed = editor.value
    if (!ed) return []
    const run = (fn) => () => fn(ed.chain().focus()).run()
    const align = (to) => () => alignTo(to)
    return [
      [
        { title: 'Закрыть меню', icon: PhX, action: actions.closeBubble },
        { title: 'Полужирный (Ctrl+B)', icon: PhTextB, action: run((c) => c.toggleBold()) },
        { title: 'Курсив (Ctrl+I)', icon: PhTextItalic, action: run((c) => c.toggleItalic()) },
        { title: 'Зачеркнутый (Ctrl+Shift+X)', icon: PhTextStrikethrough, action: run((c) => c.toggleStrike()) },
        { title: 'Заголовок 1', icon: PhTextHOne, action: run((c) => c.toggleHeading({ level: 1 })) },
        { title: 'Заголовок 2', icon: PhTextHTwo, action: run((c) => c.toggleHeading({ level: 2 })) },
        { title: 'Заголовок 3', icon: PhTextHThree, action: run((c) => c.toggleHeading({ level: 3 })) },
        { title: 'Цитата', icon: PhQuotes, action: run((c) => c.toggleBlockquote()) },
        ...(useAI() ? [aiButton.value] : []),
      ],
      [
        { title: 'По левому краю', icon: PhTextAlignLeft, action: align('left') },
        { title: 'По центру', icon: PhTextAlignCenter, action: align('center') },
        { title: 'По правому краю', icon: PhTextAlignRight, action: align('right') },
        { title: 'По ширине', icon: PhTextAlignJustify, action: align('justify') },
      ],
    ]
  })

  return { toolbarButtons, bubbleRows }
}
