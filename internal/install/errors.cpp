/*
 * Defines the installer's failure kinds and the two helpers that add a detail to one.
 * invalidVersion hands its kind to wrapKind, which starts from an Error of that kind and replaces
 * the text, so the reader sees the detail while the kind can still be matched. The constants are
 * visible to other sources only because the included header declares them extern; a const at
 * namespace scope is otherwise private to its source file.
 */
#include "internal/install/errors.h"

#include <string>

#include "core/json.h"

namespace quorvel::install {

const ErrorKind kInvalidVersion{"недопустимый номер версии"};
const ErrorKind kAlreadyInstalled{"версия уже установлена"};
const ErrorKind kOldFormat{"архив старого формата: в нём нет файла VERSION"};
const ErrorKind kVersionMismatch{"номер версии в архиве не совпадает с устанавливаемым"};
const ErrorKind kCorrupt{"архив обновления повреждён или собран не для этой системы"};
const ErrorKind kUnsafe{"архив содержит небезопасный путь или ссылку"};
const ErrorKind kTooLarge{"архив слишком большой"};
const ErrorKind kUnknownFormat{"неизвестный формат архива: ожидается zip или tar.gz"};
const ErrorKind kBusy{"другое окно обновляет программу"};
const ErrorKind kNoMarker{
    "папка установки не отмечена файлом .install-root: запуск версии невозможен"};
const ErrorKind kSavedMismatch{"сохранённая версия не совпадает с корнем"};
const ErrorKind kNotInstalled{"версия не установлена"};
const ErrorKind kRootRemove{"нельзя удалить версию, которая сейчас в корне"};
const ErrorKind kNoSnapshot{"у этой версии нет сохранённого снимка настроек"};
const ErrorKind kRootOther{"в корне сейчас другая версия"};
const ErrorKind kNoLockSupport{"filesystem cannot take the install lock"};
const ErrorKind kRemoveRunning{"это запущенная версия"};
const ErrorKind kRemovePendingRoot{"версия в корне ждёт перезапуска"};

// For kTooLarge and the detail "x" the text becomes "архив слишком большой: x".
Error wrapKind(const ErrorKind& kind, std::string_view detail) {
  return Error(kind).rewrap(std::string(kind.text) + ": " + std::string(detail));
}

// Quoting keeps an empty or blank name visible in the message.
Error invalidVersion(std::string_view name) { return wrapKind(kInvalidVersion, quote(name)); }

}  // namespace quorvel::install
