// The document file API: listing, reading, saving, creating and deleting
// library files, and the images kept in a document's companion directory.
// DocumentsDir is how every handler finds the library.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/httpserver/http.h"
#include "internal/library/locks.h"

namespace quorvel::handlers {

// The folder of the open library as last stored by start-up or a library
// switch; "" while none has been stored.
std::string DocumentsDir();
void SetDocumentsDir(std::string dir);

// The process's one path lock table. It is not tied to a library and lives
// until the process ends.
library::Locks& PathLocks();

inline constexpr const char* kStorageBusy = "Хранилище занято, повторите попытку";

// The plain texts of disk failures that the writer can act on. None names a
// path of the library.
inline constexpr const char* kDiskFullText = "На диске нет места: освободите место и повторите попытку.";
inline constexpr const char* kReadOnlyText =
    "Папка библиотеки доступна только для чтения: записать в неё ничего нельзя.";
inline constexpr const char* kNameTooLongText =
    "Слишком длинное имя файла или папки: можно не больше 255 байт (около 127 русских букв).";
inline constexpr const char* kNotFolderText = "Вместо папки на этом пути лежит файл.";
inline constexpr const char* kNoPermissionText =
    "Нет прав на запись в эту папку: разрешите запись в неё в свойствах папки и повторите попытку.";
inline constexpr const char* kIsFolderText =
    "На месте файла теперь лежит папка с тем же именем: переименуйте или уберите её и сохраните снова.";
// A file or folder the program may not read.
inline constexpr const char* kNoReadPermissionText =
    "Нет прав на чтение этого файла или папки: разрешите чтение в их свойствах и повторите попытку.";
// A pipe, socket or device stands where a document is read or written.
inline constexpr const char* kNotOrdinaryFileText =
    "На этом месте лежит не обычный файл, а канал, сокет или устройство: редактор с такими не работает.";
// A folder on the way to the path is missing (the path's own folder for a
// save, a copy or a move; the folder itself for a listing).
inline constexpr const char* kNoSuchPlaceText = "Такой папки нет: возможно, её переместили или удалили.";
// A request named a path whose bytes are not UTF-8: such a name could be
// made but never shown or reached again.
inline constexpr const char* kNotUTF8Text =
    "Имя файла или папки записано не в кодировке UTF-8: такое имя редактор не может ни показать, ни открыть.";

// The answer to a failure of the disk: 507 with kDiskFullText or
// kReadOnlyText, 403 with kNoPermissionText, 400 with kNameTooLongText or
// kNotFolderText, 409 with kIsFolderText when a folder stands where a file is
// written, 404 with kNoSuchPlaceText for a missing folder, and any other
// failure 500 with `prefix` and its own text.
void writeFileFailure(http::Response& w, const Error& err, std::string_view prefix = {});
// writeFileFailure's answers of the known kinds; false (nothing answered)
// for any other failure.
bool writeKnownFileFailure(http::Response& w, const Error& err);
// writeFileFailure for a failure to read: no permission is 403 with
// kNoReadPermissionText.
void writeReadFailure(http::Response& w, const Error& err, std::string_view prefix = {});

// What is wrong with a name the library's rules refuse.
inline constexpr const char* kNameCharacterText =
    "В имени есть знак, который нельзя использовать: двоеточие, косая черта или невидимый управляющий знак. "
    "Уберите его.";
inline constexpr const char* kNameTrailingText =
    "Имя не может кончаться точкой или пробелом: уберите их в конце имени.";
inline constexpr const char* kNameSystemText =
    "Это имя занято системой (CON, PRN, AUX, NUL, COM1–COM9, LPT1–LPT9, .git, git~…), в том числе с любым "
    "расширением: выберите другое.";
inline constexpr const char* kNameDotsText = "Имя не может быть пустым или состоять из одних точек: выберите другое.";
inline constexpr const char* kNameProgramText =
    "Имена, начинающиеся с «.quorvel», программа держит для своих файлов: выберите другое.";

// Why `name` cannot name a file or folder, in plain words that say what to
// change (a trailing dot or space, a name the system keeps, a character the
// library refuses); "" when the name rules take it or there is no name.
std::string nameRefusalText(std::string_view name);

// DocumentsDir, or nothing after answering 500 while none has been stored:
// an empty root would resolve paths against the working folder.
std::optional<std::string> libraryRoot(http::Response& w);

// True after answering 400 kNotUTF8Text: `rel` is not valid UTF-8.
bool refuseNonUTF8(http::Response& w, std::string_view rel);

// ResolveLibraryPath for a handler: the operating-system path, or nothing
// after answering 400 "Invalid path" (a refused path), kNotUTF8Text or
// writeReadFailure.
std::optional<std::string> resolveForRead(http::Response& w, const std::string& root,
                                          const std::string& rel);

// ResolveMutationPath for a handler: the operating-system path, or nothing
// after answering 400 with `refusal` (a refused path) or writeFileFailure.
std::optional<std::string> resolveForChange(http::Response& w, const std::string& root,
                                            const std::string& rel, const char* refusal);

// GET /api/files/tree?path=  one folder level as JSON.
void HandleFileTree(http::Request& r, http::Response& w);
// GET /api/files/read?path=&raw=  a file, legacy encodings decoded to UTF-8.
void HandleFileRead(http::Request& r, http::Response& w);
// POST /api/files/write?path=&encoding=&encoding_source=&lossy=  saves a document.
void HandleFileWrite(http::Request& r, http::Response& w);
// POST /api/files/new?path=  an empty file; never replaces what is there.
void HandleFileNew(http::Request& r, http::Response& w);
// POST /api/folders/new?path=  a folder with its missing parents.
void HandleFolderNew(http::Request& r, http::Response& w);
// DELETE /api/files/delete?path=  a file with its companion directory, or a folder.
void HandleFileDelete(http::Request& r, http::Response& w);
// POST /api/files/upload-image  multipart {docPath, image} into the companion directory.
void HandleUploadImage(http::Request& r, http::Response& w);

// The content type of a path by the lower-cased extension of its last element.
std::string getContentType(std::string_view path);
// Images and PDF files: served as stored, never given an encoding.
bool isMediaPath(std::string_view path);

// The companion directory of a library-relative document path ("a/b.html"
// -> "a/.b.html", "b" -> ".b"), as the path lock table and requests name it.
std::string companionRelative(std::string_view docPath);

// True when `text` mentions the file `name`, literally or percent-encoded as
// one URL path segment.
bool isImageReferenced(std::string_view text, std::string_view name);

// True for a name the program gives the images it stores in a companion
// directory: an upload's "<milliseconds>-<stem><ext>" or a capture's
// "image-<k><ext>", with an image extension. Only such files are ever removed
// by the clean-up.
bool isStoredImageName(std::string_view name);

// Removes the stored images of the document `docAbs` that `text` does not
// mention, stale atomic-write scratch files, and the companion directory
// when it ends up empty. Images modified at or after `keepSince` are kept
// whatever the text says: the text may have been written before they were
// uploaded. Call with the document's path locks held. Problems only warn.
void cleanupOrphanedImages(const std::string& docAbs, std::string_view text,
                           std::chrono::system_clock::time_point keepSince);

// How long before a save's arrival an unmentioned image still counts as new.
inline constexpr std::chrono::minutes kFreshImageGrace{10};

// HTML reduced to one line of plain text (tags removed, six entities decoded,
// white space collapsed and trimmed).
std::string stripHTMLTags(std::string_view html);

}  // namespace quorvel::handlers
