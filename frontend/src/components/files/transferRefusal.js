// The notice of a move or copy in the file tree that the server refused.
import { lastSegment, parentOf } from '../../utils/buildOrder.js'

// result: { error (the server's text), status } of the files client. The
// server words the usual refusals in English; those are said in the
// writer's words, a text of its own in Russian as the server put it.
export function transferRefusal(copy, source, target, result) {
  const folder = parentOf(target)
  const where = folder && folder !== '.' ? `в «${folder}»` : 'в корень библиотеки'
  const what = `Не удалось ${copy ? 'скопировать' : 'переместить'} «${lastSegment(source)}» ${where}`
  let reason = String(result?.error ?? '').trim()
  if (!/[А-Яа-яЁё]/.test(reason)) {
    if (result?.status === 409) reason = `там уже есть файл или папка с именем «${lastSegment(target)}»`
    else if (result?.status === 404) reason = 'его уже нет на прежнем месте'
    else if (result?.status === 0) reason = 'редактор не ответил. Проверьте, что он запущен.'
  }
  return reason ? `${what}: ${reason}` : `${what}.`
}
