// Failures of the installer, classified by identity with is(err, kind). Their
// texts are what the user reads (Russian), except kNoLockSupport, which never
// leaves the package.
#pragma once

#include <string_view>

#include "core/error.h"

namespace quorvel::install {

extern const ErrorKind kInvalidVersion;    // "недопустимый номер версии"
extern const ErrorKind kAlreadyInstalled;  // "версия уже установлена"
extern const ErrorKind kOldFormat;         // "архив старого формата: в нём нет файла VERSION"
extern const ErrorKind kVersionMismatch;   // "номер версии в архиве не совпадает с устанавливаемым"
extern const ErrorKind kCorrupt;           // "архив обновления повреждён или собран не для этой системы"
extern const ErrorKind kUnsafe;            // "архив содержит небезопасный путь или ссылку"
extern const ErrorKind kTooLarge;          // "архив слишком большой"
extern const ErrorKind kUnknownFormat;     // "неизвестный формат архива: ожидается zip или tar.gz"
extern const ErrorKind kBusy;              // "другое окно обновляет программу"
extern const ErrorKind kNoMarker;          // "папка установки не отмечена файлом .install-root: ..."
extern const ErrorKind kSavedMismatch;     // "сохранённая версия не совпадает с корнем"
extern const ErrorKind kNotInstalled;      // "версия не установлена"
extern const ErrorKind kRootRemove;        // "нельзя удалить версию, которая сейчас в корне"
extern const ErrorKind kNoSnapshot;        // "у этой версии нет сохранённого снимка настроек"
extern const ErrorKind kRootOther;         // "в корне сейчас другая версия"
extern const ErrorKind kNoLockSupport;     // "filesystem cannot take the install lock"
// Both also carry kRootRemove; the endpoints tell the two refusals apart.
extern const ErrorKind kRemoveRunning;      // the running version
extern const ErrorKind kRemovePendingRoot;  // the version waiting in the install root

// "<sentinel>: <detail>", keeping the sentinel.
Error wrapKind(const ErrorKind& kind, std::string_view detail);
// "недопустимый номер версии: \"<name>\"".
Error invalidVersion(std::string_view name);

}  // namespace quorvel::install
