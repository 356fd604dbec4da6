// What kind of document a library path holds, by its name.

const lastName = (path) => {
  const p = String(path ?? '')
  return p.slice(p.lastIndexOf('/') + 1)
}

// «Новый файл» and a new book's «Описание» write the editor's HTML under a
// name without an extension.
export function hasNoExtension(path) {
  const name = lastName(path)
  return name !== '' && !name.includes('.')
}

export const isEditorHtmlPath = (path) => /\.(x?html?)$/i.test(lastName(path)) || hasNoExtension(path)
