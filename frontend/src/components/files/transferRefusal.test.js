import { describe, expect, it } from 'vitest'
import { transferRefusal } from './transferRefusal.js'

describe('a refused move or copy in the tree', () => {
  it.each([
    ['a taken name', false, 'Архив/Заметка.html', { status: 409, error: 'Target file or folder already exists' },
      'Не удалось переместить «Заметка.html» в «Архив»: там уже есть файл или папка с именем «Заметка.html»'],
    ['a source gone', true, 'Архив/Заметка.html', { status: 404, error: 'Source file or folder does not exist' },
      'Не удалось скопировать «Заметка.html» в «Архив»: его уже нет на прежнем месте'],
    ['a text of the server\'s own', false, 'Заметка.html', { status: 409, error: 'Библиотека изменилась в другом окне.' },
      'Не удалось переместить «Заметка.html» в корень библиотеки: Библиотека изменилась в другом окне.'],
    ['no answer', false, 'Архив/Заметка.html', { status: 0, error: 'TypeError: Failed to fetch' },
      'Не удалось переместить «Заметка.html» в «Архив»: редактор не ответил. Проверьте, что он запущен.'],
    ['another failure', false, 'Архив/Заметка.html', { status: 500, error: 'Failed to move: Permission denied' },
      'Не удалось переместить «Заметка.html» в «Архив»: Failed to move: Permission denied'],
  ])('%s', (_, copy, target, result, text) => {
    expect(transferRefusal(copy, 'Тетрадь/Заметка.html', target, result)).toBe(text)
  })
})
