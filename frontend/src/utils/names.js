// Names a writer types for a new file, folder or book, or a rename. The
// server takes a path for a new entry, so a "/" in a name would make nested
// folders silently: such a name is refused here with the words the server
// uses for a rename.
export const NAME_CHARACTER_TEXT =
  'В имени есть знак, который нельзя использовать: двоеточие, косая черта или невидимый управляющий знак. Уберите его.'

// Why `name` cannot be used as it was typed, or '' when it may be sent.
export function typedNameRefusal(name) {
  return /[/\\]/.test(String(name ?? '')) ? NAME_CHARACTER_TEXT : ''
}
