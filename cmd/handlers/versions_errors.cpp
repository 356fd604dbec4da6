#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/reply.h"
#include "cmd/handlers/versions_api.h"
#include "cmd/handlers/versions_current.h"
#include "core/log.h"
#include "internal/library/errors.h"
#include "internal/versions/errors.h"
#include "internal/versions/store/history.h"
#include "internal/versions/store/watch.h"
#include "internal/versions/service.h"

namespace quorvel::handlers {

namespace versions_errors_detail {

using namespace quorvel::versions;  // NOLINT: the tables read better with bare sentinel names

const std::map<ErrorCode, std::string_view>& messages() {
  static const std::map<ErrorCode, std::string_view> table = {
      {"no_changes", "Новых изменений нет: эта версия уже сохранена."},
      {"not_found", "Версия не найдена."},
      {"remote_not_found", "Такого сервера нет."},
      {"remote_path", "Этой книги нет на сервере."},
      {"preview_gone", "Предпросмотр устарел — откройте окно заново."},
      {"preview_version", "Эту версию нельзя сравнить."},
      {"not_watched", "Этот путь не находится под версиями."},
      {"foreign_version", "Хранилище версий создано другой программой."},
      {"git_path", "Папка версий не может быть под версиями."},
      {"not_root", "Под версии можно взять только папку книги, а не файл и не папку внутри неё."},
      {"too_large", "Сравнение слишком большое, чтобы показать его целиком."},
      {"conflict", "Другое устройство сохранило более новую версию. Сначала получите её."},
      {"no_repository", "Версии ещё не включены для этой библиотеки."},
      {"library_busy", "Идёт обслуживание хранилища, попробуйте позже."},
      {"not_deletable", "Эту версию удалить нельзя: она последняя или уже не здесь."},
      {"pinned_backup",
       "Среди выбранных есть резервные копии, в которых закреплённая версия лежит в единственном экземпляре. "
       "Снимите закрепление или уберите их из списка."},
      {"mirror_busy", "Папка с копиями сейчас занята или недоступна — попробуйте ответить позже."},
      {"watch_list",
       "Список книг под версиями нельзя прочитать: в папке .git библиотеки вместо файла quorvel-watched.json "
       "лежит папка. Переименуйте или уберите её, и версии снова будут сохраняться."},
      {"internal", "Не удалось выполнить действие с версиями."},
      // Failures of the disk and of names that the writer can act on.
      {"disk_full", kDiskFullText},
      {"read_only", kReadOnlyText},
      {"no_permission",
       "Нет прав на запись в папку библиотеки или в её папку версий .git: разрешите запись в свойствах папки и "
       "повторите попытку."},
      {"name_too_long", kNameTooLongText},
      {"not_folder", kNotFolderText},
      {"saved_partly", "Действие выполнено, но часть сведений о нём записать не удалось."},
      {"bad_path", "Этот путь не подходит: он ведёт за пределы библиотеки или содержит недопустимое имя."},
      // Requests that name something missing or could never be valid.
      {"missing_path", "Такой папки или файла в библиотеке нет: возможно, их переместили или удалили."},
      {"bad_exclusion",
       "Это исключение не подходит: укажите файл или папку внутри книги путём от папки книги, без «..», "
       "двоеточий, служебных символов и зарезервированных имён вроде con."},
      {"book_excluded", "Саму книгу исключить нельзя: исключают только файлы и папки внутри неё."},
      {"bad_rule",
       "Правило удаления старых версий заполнено не до конца: укажите, сколько последних версий оставить, "
       "за сколько месяцев их хранить или какие версии удалить."},
      {"not_file",
       "Это не файл и не папка, а особый объект (например, именованный канал или устройство): его версии не "
       "сохраняются."},
      {"whole_book", "Укажите файл внутри книги: книгу целиком восстанавливают из списка её версий."},
      {"not_inside", "Этот файл лежит не в этой книге: его восстанавливают из версий той книги, где он лежит."},
      {"bad_version", "Версия указана неверно: такого обозначения версии не бывает."},
      {"no_backups",
       "Не выбрано ни одной резервной копии: отметьте те, что нужно удалить. Если у книги их нет, освобождать "
       "нечего."},
      {"not_marked", "Этот файл или папка и так не исключены из версий."},
      {"folder_for_file",
       "Файлы книги не изменены: на месте файла из версии лежит папка с тем же именем. Переименуйте или уберите "
       "её и повторите."},
      {"file_for_folder",
       "Файлы книги не изменены: на месте папки из версии лежит файл с тем же именем. Переименуйте или уберите "
       "его и повторите."},
      {"store_damaged",
       "Хранилище версий повреждено: часть его файлов не читается. Не удаляйте папку .git: восстановите её из "
       "резервной копии или обратитесь за помощью, подробности в app.log."},
      {"unreadable",
       "Файл или папку в книге нельзя прочитать: нет прав на чтение. Разрешите чтение в их свойствах и "
       "повторите."},
  };
  return table;
}

struct ClassRow {
  const ErrorKind* kind;
  ErrorCode code;
  int status;
  std::string_view message = {};  // empty: the table's message of the code
};

// The race of a prune with a version saved on this device is no other
// device's doing: the conflict code stays, with a text of its own.
constexpr std::string_view kPruneRacedText =
    "Пока готовилось удаление, в книге сохранилась новая версия: повторите удаление.";

// First match wins: an error wrapping several sentinels takes the earliest row.
const std::vector<ClassRow>& classRows() {
  static const std::vector<ClassRow> rows = {
      {&kNothingNew, "no_changes", 409},
      {&kNoSuchServer, "remote_not_found", 404},
      {&kPreviewTokenRequired, "preview_gone", 400},
      {&kPreviewGone, "preview_gone", 404},
      {&kNotOnServer, "remote_path", 404},
      {&kNotComparable, "preview_version", 400},
      {&kWatchListNotFile, "watch_list", 500},
      {&kStoreDamaged, "store_damaged", 500},
      {&kPruneRaced, "conflict", 409, kPruneRacedText},
      {&kFolderForFile, "folder_for_file", 409},
      {&kFileForFolder, "file_for_folder", 409},
      {&kNewerElsewhere, "conflict", 409},
      {&kSavedButState, "saved_partly", 500},
      {&kDiskFull, "disk_full", 507},
      {&kReadOnly, "read_only", 507},
      {&kUnreadable, "unreadable", 403},
      {&kNoPermission, "no_permission", 403},
      {&kNameTooLong, "name_too_long", 400},
      {&kNotFolder, "not_folder", 400},
      {&kComparisonTooLarge, "too_large", 413},
      {&kNotDeletable, "not_deletable", 409},
      {&kPinnedBackup, "pinned_backup", 409},
      {&kFolderCopyStale, "mirror_busy", 409},
      {&kNotWatched, "not_watched", 404},
      {&kStoreNotWatchable, "git_path", 400},
      {&kRootNotWatchable, "git_path", 400},
      {&kOnlyTopLevel, "not_root", 400},
      {&kNoSuchPath, "missing_path", 404},
      {&kBadExclusion, "bad_exclusion", 400},
      {&kExclusionRelative, "bad_exclusion", 400},
      {&kWatchedPathExcluded, "book_excluded", 400},
      {&kPruneRuleIncomplete, "bad_rule", 400},
      {&kNotFileOrFolder, "not_file", 400},
      {&kWholeBook, "whole_book", 400},
      {&kNotInside, "not_inside", 400},
      {&kBadVersionName, "bad_version", 400},
      {&kNoBackupsChosen, "no_backups", 400},
      {&kNotMarked, "not_marked", 404},
      // The code is shared with a store made by another program; the
      // text says which of them it is.
      {&kHistoryInUse, "foreign_version", 409, "Эта история версий уже принадлежит другой книге."},
      {&kLibraryBusy, "library_busy", 409},
      {&kNoVersionsYet, "not_found", 404},
      {&kForeignVersion, "foreign_version", 409, "Эта версия из истории другой книги или файла."},
      {&kServerLayerUnavailable, "conflict", 409},
      {&kForeignStore, "foreign_version", 409},
      {&kServiceClosed, "no_repository", 503},
      {&kAlreadyOpen, "no_repository", 503},
      // A path the library's rules refuse is the request's fault.
      {&kNotLibraryPath, "bad_path", 400},
      {&library::kPathRefused, "bad_path", 400},
  };
  return rows;
}

struct CodedRow {
  const ErrorKind* kind;
  ErrorCode code;
  int status;
  std::string_view message;  // empty: the table's message of the code
};

const CodedRow* firstMatch(const std::vector<CodedRow>& rows, const Error& err) {
  for (const auto& row : rows)
    if (err.is(*row.kind)) return &row;
  return nullptr;
}

const std::vector<CodedRow>& syncRows() {
  static const std::vector<CodedRow> rows = {
      {&kNoSuchServer, "not_found", 404, "Такого сервера нет."},
      {&kServerLayerUnavailable, "conflict", 409, "Работа с серверами недоступна в этой сборке."},
      {&kCatalogueNotUpdated, "conflict", 409,
       "Книги на сервере, но его список версий обновить не удалось. Они придут на другой компьютер после "
       "следующей отправки."},
      {&kNewerElsewhere, "conflict", 409, "Другое устройство сохранило другую версию. Выберите, что делать."},
      {&kNoVersionsYet, "not_found", 404, "На этом сервере нет версий этого пути."},
      // The server was reached: it is busy, or still at work on what it got.
      {&kServerLocked, "server_busy", 503,
       "Папка сервера занята: в неё сейчас записывает другая отправка или она осталась заблокированной после "
       "сбоя. Повторите попытку через несколько минут."},
      {&kServerNoAnswer, "server_timeout", 504,
       "Сервер получил отправленные версии, но не ответил вовремя: возможно, он ещё их обрабатывает. Проверьте "
       "позже, дошли ли они, или отправьте снова."},
      {&kWatchListNotFile, "watch_list", 500, ""},
      {&kStoreDamaged, "store_damaged", 500, ""},
      {&kNotWatched, "not_watched", 404, ""},
      {&kStoreNotWatchable, "git_path", 400, ""},
      {&kRootNotWatchable, "git_path", 400, ""},
      // Refusals of the request or of what the server holds: the connection
      // itself was fine.
      {&kNotLibraryPath, "bad_path", 400,
       "Этот путь не подходит: он ведёт за пределы библиотеки или содержит недопустимое имя."},
      {&kUnsafeTreePath, "unsafe_path", 422,
       "Версия на сервере называет файл за пределами своей книги или в служебной папке. Такую версию принять "
       "нельзя."},
      // The server answered, but not to these credentials: the transfer
      // itself reached it.
      {&kPasswordRefused, "password_refused", 502,
       "Сервер не принял пароль. Проверьте логин и пароль в настройках сервера."},
      // The disk of the library or of a folder server: which one is not told
      // apart by the failure.
      {&kDiskFull, "disk_full", 507, ""},
      {&kReadOnly, "read_only", 507,
       "Папка библиотеки или папка сервера доступна только для чтения: записать в неё ничего нельзя."},
      {&kNoPermission, "no_permission", 403,
       "Нет прав на запись в папку библиотеки или в папку сервера: разрешите запись в свойствах папки и повторите "
       "попытку."},
  };
  return rows;
}

const std::vector<CodedRow>& remoteRows() {
  static const std::vector<CodedRow> rows = {
      {&kNoSuchServer, "not_found", 404, "Такого сервера нет."},
      {&kAddressHasPassword, "conflict", 400,
       "В адресе не должно быть логина и пароля: введите их в отдельных полях."},
      {&kFileAddress, "conflict", 400, "Папку указывайте обычным путём, без file://."},
      {&kFolderOverlap, "conflict", 409, "Эту папку нельзя подключить: она пересекается с папкой библиотеки."},
      {&kNotReadableStore, "conflict", 409, "Папка сейчас недоступна или в ней нет копии библиотеки версий."},
      {&kFolderNoPassword, "conflict", 400, "Для папки пароль не нужен: уберите его из формы."},
      {&kSSHNoPassword, "conflict", 400,
       "Для сервера SSH пароль не нужен: вход идёт по ключу SSH или через агент SSH. Уберите пароль из формы."},
      {&kNoSecurePlace, "conflict", 409,
       "Негде безопасно сохранить пароль: не запущено системное хранилище паролей (Secret Service). "
       "Запустите его и сохраните снова или укажите адрес, которому пароль не нужен: вход по SSH-ключу или "
       "папку."},
      {&kNoVersionsYet, "no_repository", 503, "Версии ещё не включены для этой библиотеки."},
      {&kDiskFull, "disk_full", 507, ""},
      {&kReadOnly, "read_only", 507, ""},
      {&kNoPermission, "no_permission", 403, ""},
  };
  return rows;
}

const std::vector<CodedRow>& attachRows() {
  static const std::vector<CodedRow> rows = {
      {&kIncompleteHistory, "conflict", 409,
       "В этой папке неполная история версий. Сначала получите её полностью, затем подключите снова."},
      {&kNotReadableStore, "not_found", 404, "В этой папке нет копии библиотеки версий."},
      {&kServerNameTaken, "conflict", 409, "Сервер с таким именем уже указывает на другую папку. Выберите другое имя."},
      {&kBadServerName, "git_path", 400, "Имя сервера: только строчные латинские буквы, цифры, дефис и подчёркивание."},
      {&kFolderOverlap, "conflict", 409,
       "Эту папку нельзя подключить: она совпадает с библиотекой или лежит рядом с её хранилищем так, что "
       "подключение их перепутает."},
      {&kFolderPathOutside, "unsafe_path", 422,
       "В этой папке есть книга, путь которой ведёт за пределы библиотеки. Такую папку подключить нельзя."},
  };
  return rows;
}

void writeRow(http::Response& w, const CodedRow& row) {
  writeCoded(w, row.code, row.status, row.message.empty() ? messageOf(row.code) : row.message);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isJSONContentType(const http::Request& r) {
  std::string type = lower(r.header("Content-Type"));
  type = type.substr(0, type.find(';'));
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) type.erase(type.begin());
  return type == "application/json";
}

bool fitsShape(const Json& value, const BodyShape& shape) {
  if (!value.is_object()) return false;
  for (const auto& [key, v] : value.items()) {
    auto field = std::find_if(shape.begin(), shape.end(), [&](const BodyField& f) { return f.name == key; });
    if (field == shape.end()) return false;
    if (v.is_null()) continue;
    switch (field->type) {
      case BodyType::String:
        if (!v.is_string()) return false;
        break;
      case BodyType::Bool:
        if (!v.is_boolean()) return false;
        break;
      case BodyType::Int:
        if (!v.is_number_integer()) return false;
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
        break;
      case BodyType::Strings:
        if (!v.is_array()) return false;
        for (const auto& item : v)
          if (!item.is_string()) return false;
        break;
      case BodyType::Object:
        if (!field->nested || !fitsShape(v, *field->nested)) return false;
        break;
    }
  }
  return true;
}

// The user part of each "scheme://user:secret@host" in a text.
std::string hideUserinfo(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    const std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
           std::string_view("/?#\"'").find(text[end]) == std::string_view::npos)
      ++end;
    auto authority = text.substr(start, end - start);
    auto at = authority.rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      out.append("\u2026");
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace versions_errors_detail

bool allowMethods(http::Request& r, http::Response& w, std::initializer_list<std::string_view> methods) {
  for (auto m : methods)
    if (r.method == m) return true;
  w.text(405, kMethodNotAllowed);
  return false;
}

std::string_view messageOf(ErrorCode code) {
  const auto& table = versions_errors_detail::messages();
  auto it = table.find(code);
  return it == table.end() ? std::string_view() : it->second;
}

std::string withoutCredentials(std::string_view text) { return versions_errors_detail::hideUserinfo(text); }

std::pair<ErrorCode, int> classifyError(const Error& err) {
  for (const auto& row : versions_errors_detail::classRows())
    if (err.is(*row.kind)) return {row.code, row.status};
  return {"internal", 500};
}

std::string apiErrorText(const Error& err) {
  using namespace versions_errors_detail;  // NOLINT
  const ClassRow* row = nullptr;
  for (const auto& r : classRows())
    if (err.is(*r.kind)) {
      row = &r;
      break;
    }
  if (!row) return std::string(messageOf("internal"));
  if (!row->message.empty()) return std::string(row->message);
  // A failure about one place of the library names it.
  auto named = [&](const ErrorKind& kind, std::string_view text) {
    const std::string path = versions::failedPath(err, kind);
    return path.empty() ? std::string(messageOf(row->code)) : fmt::format(fmt::runtime(text), path);
  };
  if (row->kind == &kFolderForFile)
    return named(kFolderForFile,
                 "Файлы книги не изменены: на месте файла «{}» из версии лежит папка. Переименуйте или уберите "
                 "её и повторите.");
  if (row->kind == &kFileForFolder)
    return named(kFileForFolder,
                 "Файлы книги не изменены: на месте папки «{}» из версии лежит файл. Переименуйте или уберите "
                 "его и повторите.");
  if (row->kind == &kStoreDamaged) {
    const std::string file = versions::failedPath(err, kStoreDamaged);
    return file.empty() ? std::string(messageOf(row->code)) : versions::storeDamagedNotice(file);
  }
  if (row->kind == &kUnreadable)
    return named(kUnreadable,
                 "«{}» нельзя прочитать: нет прав на чтение. Разрешите чтение в свойствах файла или папки и "
                 "повторите.");
  return std::string(messageOf(row->code));
}

void writeCoded(http::Response& w, ErrorCode code, int status, std::string_view message) {
  OrderedJson body;
  body["code"] = code;
  body["message"] = message;
  w.json(status, body);
}

std::string withDiskCause(std::string_view text, const Error& err) {
  std::string_view cause;
  if (err.is(kDiskFull))
    cause = "на диске нет места";
  else if (err.is(kReadOnly))
    cause = "папка библиотеки доступна только для чтения";
  else if (err.is(kNoPermission))
    cause = "нет прав на запись в папку библиотеки";
  else
    return std::string(text);
  if (text.ends_with('.')) text.remove_suffix(1);
  return std::string(text) + ": " + std::string(cause) + ".";
}

void writeAPIError(http::Response& w, const Error& err) {
  auto [code, status] = classifyError(err);
  if (status >= 500) log::printf("versions api: {}", withoutCredentials(err.message()));
  // What was done stays said; the cause of what was not follows it.
  if (code == "saved_partly") return writeCoded(w, code, status, withDiskCause(messageOf(code), err));
  writeCoded(w, code, status, apiErrorText(err));
}

void writeAPIErrorFor(http::Response& w, const Error& err, std::string_view path) {
  // A name the library's rules refuse: what is wrong with it, segment by
  // segment, rather than that something is.
  // A path into the store keeps its own answer.
  if (!versions::isGitPath(path) && (err.is(versions::kStoreNotWatchable) || err.is(library::kPathRefused) ||
                                     err.is(versions::kNotLibraryPath))) {
    std::string_view rest = path;
    while (!rest.empty()) {
      auto slash = rest.find_first_of("/\\");
      const std::string text = nameRefusalText(rest.substr(0, slash));
      if (!text.empty()) return writeCoded(w, "bad_path", 400, text);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  writeAPIError(w, err);
}

void writeSyncError(http::Response& w, const Error& err) {
  using namespace versions_errors_detail;  // NOLINT
  const auto* row = firstMatch(syncRows(), err);
  if (!row || row->status >= 500) log::printf("sync api: {}", withoutCredentials(err.message()));
  if (row) return writeRow(w, *row);
  writeCoded(w, "internal", 500, "Не удалось связаться с сервером. Проверьте адрес и подключение.");
}

void writeRemoteError(http::Response& w, const Error& err) {
  using namespace versions_errors_detail;  // NOLINT
  if (const auto* row = firstMatch(remoteRows(), err)) return writeRow(w, *row);
  const std::string text = lower(err.message());
  for (std::string_view word : {"server name", "prefix", "address", "reserved", "repository"}) {
    if (text.find(word) != std::string::npos) {
      // The registry's own validation texts reach the user as they are.
      writeCoded(w, "conflict", 400, withoutCredentials(err.message()));
      return;
    }
  }
  log::printf("remotes api: {}", withoutCredentials(err.message()));
  writeCoded(w, "internal", 500, messageOf("internal"));
}

void writeAttachError(http::Response& w, const Error& err) {
  using namespace versions_errors_detail;  // NOLINT
  if (const auto* row = firstMatch(attachRows(), err)) return writeRow(w, *row);
  writeSyncError(w, err);
}

std::pair<std::shared_ptr<versions::Service>, bool> requireVersions(http::Response& w) {
  auto svc = CurrentVersionService();
  if (svc) return {std::move(svc), true};
  writeAPIError(w, Error(versions::kServiceClosed));
  return {nullptr, false};
}

std::shared_ptr<versions::Service> methodThenStore(http::Request& r, http::Response& w,
                                                   std::initializer_list<std::string_view> methods) {
  if (!allowMethods(r, w, methods)) return nullptr;
  return requireVersions(w).first;
}

bool autosaveGuard(http::Response& w, versions::Service& svc) {
  if (!svc.Foreign()) return true;
  writeAPIError(w, Error(versions::kForeignStore));
  return false;
}

std::optional<Json> decodeBody(http::Response& w, http::Request& r, const BodyShape& shape) {
  using namespace versions_errors_detail;  // NOLINT
  constexpr std::size_t kLimit = 1 << 20;
  auto refuse = [&]() -> std::optional<Json> {
    writeAPIError(w, Error(versions::kNotWatched));
    return std::nullopt;
  };
  if (!isJSONContentType(r) || r.body.size() > kLimit || !checkJSONDepth(r.body)) return refuse();
  // Only the first value counts: what follows it is not read.
  std::istringstream in(r.body);
  Json value;
  try {
    in >> value;
  } catch (const std::exception&) {
    return refuse();
  }
  if (!fitsShape(value, shape)) return refuse();
  return value;
}

bool present(const Json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && !it->is_null();
}

std::string stringField(const Json& body, std::string_view key) {
  return present(body, key) ? body.at(std::string(key)).get<std::string>() : std::string();
}

bool boolField(const Json& body, std::string_view key) {
  return present(body, key) && body.at(std::string(key)).get<bool>();
}

int64_t intField(const Json& body, std::string_view key) {
  return present(body, key) ? body.at(std::string(key)).get<int64_t>() : 0;
}

std::vector<std::string> stringsField(const Json& body, std::string_view key) {
  return present(body, key) ? body.at(std::string(key)).get<std::vector<std::string>>()
                            : std::vector<std::string>();
}

int queryInt(const http::Request& r, std::string_view name) {
  const std::string v = r.query(name);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return 0;
  return n;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace quorvel::handlers
