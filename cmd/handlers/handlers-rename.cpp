#include "cmd/handlers/handlers-rename.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/handlers-move-versions.h"
#include "internal/versions/store/crashpoint.h"
#include "internal/versions/history/rename.h"
#include "cmd/handlers/reply.h"
#include "cmd/handlers/urlescape.h"
#include "core/files.h"
#include "core/log.h"
#include "internal/docencoding/docencoding.h"
#include "internal/library/atomic.h"
#include "internal/library/errors.h"
#include "internal/library/locks.h"
#include "internal/library/paths.h"
#include "internal/versions/errors.h"
#include "internal/versions/history/move_errors.h"

namespace quorvel::handlers {

namespace rename_detail {

namespace fs = std::filesystem;

constexpr const char* kLibraryChanged =
    "Библиотека изменилась в другом окне; файлы возвращены на прежнее место.";
constexpr const char* kNotMovedBack = "Библиотека изменилась, и файлы не удалось вернуть: ";
constexpr const char* kCopyIntoItselfText = "Папку нельзя скопировать внутрь неё самой: выберите другое место.";
constexpr const char* kMoveIntoItselfText = "Папку нельзя переместить внутрь неё самой: выберите другое место.";
constexpr const char* kSourceGoneText = "Такого файла или папки уже нет: возможно, их переместили или удалили.";
constexpr const char* kTargetTakenText = "На этом месте уже есть файл или папка с таким именем: выберите другое.";
constexpr const char* kNameTakenText = "Файл или папка с таким именем уже есть: выберите другое имя.";

// A copy that stopped at one entry of its source (`stoppedAt`, under
// `sourceAbs`, which the request named `sourceRel`) names that entry as the
// writer knows it; any other failure is answered as a failure to write.
void writeCopyFailure(http::Response& w, const Error& err, const std::string& stoppedAt,
                      const std::string& sourceAbs, const std::string& sourceRel) {
  std::string rel = sourceRel;
  if (stoppedAt.size() > sourceAbs.size() && stoppedAt.starts_with(sourceAbs) && stoppedAt[sourceAbs.size()] == '/')
    rel += stoppedAt.substr(sourceAbs.size());
  if (is(err, library::kCopyUnreadable))
    return w.text(403, "Нет прав на чтение «" + rel + "»: разрешите чтение в свойствах и скопируйте снова.");
  if (is(err, library::kCopySpecial))
    return w.text(400, "«" + rel + "» — не обычный файл, а канал, сокет или устройство: такое скопировать нельзя.");
  writeFileFailure(w, err, "Failed to copy: ");
}

constexpr const char* kStayedAtTarget =
    "Не удалось перенести историю версий, и файлы не удалось вернуть: теперь они в «";

// Success: a short plain-text sentence without a line feed.
void writeDone(http::Response& w, std::string_view text) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setStatus(200);
  w.write(text);
}

struct Entry {
  bool exists = false;
  bool isDir = false;
};

// What is at `path`, never following a link. A missing path (or one below a
// file) is no failure.
Result<Entry> examine(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Entry{true, S_ISDIR(st.st_mode)};
  if (errno == ENOENT || errno == ENOTDIR) return Entry{};
  return fail(sysError(errno, "lstat " + path));
}

bool exists(const std::string& path) {
  auto e = examine(path);
  return !e || e->exists;  // when unsure, something is there
}

// One rename that never replaces anything at the target: the handlers have
// just seen the target free under their locks, and a file that appears there
// meanwhile (another program) must not be overwritten.
Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL && !exists(to)) {
    // A file system without the flag (or a folder into itself, which the
    // plain rename refuses the same way).
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    e = errno;
  } else if (e == EINVAL) {
    e = EEXIST;
  }
  return fail(sysError(e, "rename " + from + " " + to));
}

// A move inside the library that never replaces the target: a rename, else
// (another file system below the library) the library's copy-and-remove.
Status moveNoReplace(const std::string& from, const std::string& to) {
  auto renamed = renameNoReplace(from, to);
  if (renamed) return renamed;
  int e = renamed.error().sysErrno();
  if (e == EEXIST || e == ENOTEMPTY || e == ENOENT) return renamed;
  if (exists(to)) return fail(sysError(EEXIST, "rename " + from + " " + to));
  return library::moveFile(from, to, versions::crashPoint);
}

// True when `target` lies inside `source` (both operating-system paths).
bool insideSource(const std::string& source, const std::string& target) {
  fs::path rel = fs::path(target).lexically_relative(fs::path(source));
  if (rel.empty()) return false;  // no relative path can be formed
  std::string s = rel.generic_string();
  return !(s == "." || s == ".." || s.starts_with("../"));
}

std::string dirPart(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(rel.substr(0, slash));
}

std::string lastSegment(std::string_view rel) {
  auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

struct LinkForm {
  std::string from, to;
};

// Replaces every form in one pass over the text, trying the forms in order
// at each position. Text already put in is never looked at again: a new
// form that contains an old one ("a.html" renamed "x.a.html") must not be
// replaced a second time.
std::string replaceForms(std::string_view text, const std::vector<LinkForm>& forms) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const LinkForm* hit = nullptr;
    for (const auto& f : forms) {
      if (!f.from.empty() && text.substr(i, f.from.size()) == f.from) {
        hit = &f;
        break;
      }
    }
    if (hit) {
      out += hit->to;
      i += hit->from.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string plusAsPercent(std::string s) {
  return replaceForms(s, {{"+", "%20"}});
}

// A companion directory is carried into a folder that already stands at the
// new companion path (left behind by a document that is gone) only when
// none of its entries would meet one of the same name there: nothing is
// ever overwritten. Gives the entries to carry, or nullopt when the new
// companion path is free.
Result<std::optional<std::vector<std::string>>> mergePlan(const std::string& from, const std::string& to) {
  // A document put into its own companion directory: carrying the folder
  // into itself would never end.
  if (insideSource(from, to)) return fail(errorf("cannot carry {} into itself", from));
  auto there = examine(to);
  if (!there) return fail(there.error());
  if (!there->exists) return std::optional<std::vector<std::string>>{};
  auto src = examine(from);
  if (!src) return fail(src.error());
  if (!there->isDir || !src->isDir) return fail(sysError(EEXIST, "carry " + from + " to " + to));
  auto names = sortedDirNames(from);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    if (exists(to + "/" + n)) return fail(errorf("{} already holds {}", to, n));
  }
  return std::optional<std::vector<std::string>>(std::move(*names));
}

Status moveCompanion(const std::string& from, const std::string& to) {
  auto plan = mergePlan(from, to);
  if (!plan) return fail(plan.error());
  if (!*plan) return moveNoReplace(from, to);
  for (const auto& n : **plan) {
    if (auto st = moveNoReplace(from + "/" + n, to + "/" + n); !st) return st;
  }
  ::rmdir(from.c_str());  // emptied above; a stray newcomer keeps it
  return {};
}

Status copyCompanion(const std::string& from, const std::string& to) {
  auto plan = mergePlan(from, to);
  if (!plan) return fail(plan.error());
  return library::copyDir(from, to);  // accepts the existing folder; no name clashes
}

void rewriteLinks(const std::string& docAbs, const std::string& oldRel, const std::string& newRel) {
  if (auto st = updateImageLinksInFile(docAbs, oldRel, newRel); !st)
    log::warnStdout("Warning: failed to update image links in " + docAbs + ": " + st.error().message());
}

// The store carries its records after the disk changed. False when the reply
// has been written.
bool finishMove(const Context& ctx, http::Response& w, MoveSession* session, const std::string& fromAbs,
                const std::string& toAbs, const std::string& toRel) {
  auto applied = endMove(ctx, session);
  if (applied) return true;
  if (is(applied.error(), versions::kMoveNotUndone)) {
    // The page must not go on believing the old place holds the item: its
    // next save there would make a second copy.
    log::printf("version move failed: {}", applied.error().message());
    w.text(500, std::string(kStayedAtTarget) + toRel + "».");
    return false;
  }
  if (!is(applied.error(), versions::kServiceClosed)) {
    writeMoveError(w, applied.error());
    return false;
  }
  // The store went away (a library switch) before carrying anything: the
  // item goes back where the store's records still expect it.
  if (auto back = moveNoReplace(toAbs, fromAbs); !back) {
    w.text(500, std::string(kNotMovedBack) + back.error().message());
    return false;
  }
  // Nothing moved in the end: the plan's journal must not be recovered later
  // against whatever then stands at the target.
  if (session) session->abort(ctx);
  w.text(409, kLibraryChanged);
  return false;
}

// Copy and move requests: {"sourcePath", "targetPath"}.
struct PathPair {
  std::string source;
  std::string target;
};

std::optional<PathPair> readPathPair(http::Request& r, http::Response& w) {
  auto parsed = parseJSON(r.body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    w.text(400, "Invalid JSON in request body");
    return std::nullopt;
  }
  const Json& j = *parsed;
  PathPair p;
  auto field = [&](const char* key, std::string& out) {
    if (!j.is_object()) return true;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!field("sourcePath", p.source) || !field("targetPath", p.target)) {
    w.text(400, "Invalid JSON in request body");
    return std::nullopt;
  }
  if (p.source.empty() || p.target.empty()) {
    w.text(400, "Source path and target path are required");
    return std::nullopt;
  }
  return p;
}

// The checks copy and move share, up to the inside test. Holds the locks of
// both paths under a fresh owner token.
struct Prepared {
  Context ctx = Context::background();
  library::Release locks;
  std::string sourceAbs;
  std::string targetAbs;
  PathPair rel;
  bool sourceIsDir = false;
};

std::optional<Prepared> prepareTransfer(http::Request& r, http::Response& w, const char* insideRefusal) {
  if (!requireMethod(r, w, "POST")) return std::nullopt;
  auto pair = readPathPair(r, w);
  if (!pair) return std::nullopt;
  auto root = libraryRoot(w);
  if (!root) return std::nullopt;
  Prepared p;
  auto src = resolveForChange(w, *root, pair->source, "Invalid source path");
  if (!src) return std::nullopt;
  auto tgt = resolveForChange(w, *root, pair->target, "Invalid target path");
  if (!tgt) return std::nullopt;
  p.ctx = library::WithLockToken(r.ctx, library::NewToken());
  auto held = PathLocks().LockManyCtx(p.ctx, {pair->source, pair->target});
  if (!held) {
    w.text(503, kStorageBusy);
    return std::nullopt;
  }
  p.locks = std::move(*held);
  auto source = examine(*src);
  if (!source) {
    writeFileFailure(w, source.error());
    return std::nullopt;
  }
  if (!source->exists) {
    w.text(404, kSourceGoneText);
    return std::nullopt;
  }
  auto target = examine(*tgt);
  if (!target) {
    writeFileFailure(w, target.error());
    return std::nullopt;
  }
  if (target->exists) {
    w.text(409, kTargetTakenText);
    return std::nullopt;
  }
  if (insideSource(*src, *tgt)) {
    w.text(400, insideRefusal);
    return std::nullopt;
  }
  p.sourceAbs = std::move(*src);
  p.targetAbs = std::move(*tgt);
  p.rel = std::move(*pair);
  p.sourceIsDir = source->isDir;
  return p;
}

}  // namespace rename_detail

Status updateImageLinksInFile(const std::string& docAbs, std::string_view oldPath,
                              std::string_view newPath) {
  using namespace rename_detail;  // NOLINT
  auto text = readFile(docAbs);
  if (!text) return fail(text.error());
  const std::string oldShort = "." + lastSegment(oldPath) + "/";
  const std::string newShort = "." + lastSegment(newPath) + "/";
  // A companion at the top of the library is named without a "./" in front:
  // that is how the image upload links it and what a read accepts.
  auto full = [](std::string_view rel, const std::string& shortForm) {
    std::string dir = dirPart(rel);
    return dir == "." ? shortForm : dir + "/" + shortForm;
  };
  const std::string oldFull = full(oldPath, oldShort), newFull = full(newPath, newShort);
  std::vector<LinkForm> forms;
  for (const auto& [from, to] : {std::pair{oldFull, newFull}, std::pair{oldShort, newShort}}) {
    forms.push_back({from, to});
    forms.push_back({queryEscape(from), queryEscape(to)});
    forms.push_back({plusAsPercent(queryEscape(from)), plusAsPercent(queryEscape(to))});
  }
  return library::WriteAtomic(docAbs, replaceForms(*text, forms));
}

void HandleRename(http::Request& r, http::Response& w) {
  using namespace rename_detail;  // NOLINT
  if (!requireMethod(r, w, "POST")) return;
  const std::string path = r.query("path");
  const std::string newName = r.query("newName");
  if (path.empty()) return w.text(400, "Path parameter required");
  if (newName.empty()) return w.text(400, "New name parameter required");
  // A name the rules refuse is answered with what to change in it.
  if (auto why = nameRefusalText(newName); !why.empty()) return w.text(400, why);
  const std::string dir = dirPart(path);
  const std::string newPath = dir == "." ? newName : dir + "/" + newName;
  auto root = libraryRoot(w);
  if (!root) return;
  auto oldAbs = resolveForChange(w, *root, path, "Invalid path: must be within documents directory");
  if (!oldAbs) return;
  auto newAbs = resolveForChange(w, *root, newPath, "Это имя нельзя использовать: выберите другое.");
  if (!newAbs) return;

  Context ctx = library::WithLockToken(r.ctx, library::NewToken());
  auto locks = PathLocks().LockManyCtx(ctx, {path, newPath});
  if (!locks) return w.text(503, kStorageBusy);
  auto source = examine(*oldAbs);
  if (!source) return writeFileFailure(w, source.error());
  if (!source->exists) return w.text(404, kSourceGoneText);
  auto target = examine(*newAbs);
  if (!target) return writeFileFailure(w, target.error());
  if (target->exists) return w.text(409, kNameTakenText);

  // Declared after the locks: the gate is released before them.
  auto begun = beginMove(ctx, w, path, newPath);
  if (!begun.proceed) return;
  if (auto st = renameNoReplace(*oldAbs, *newAbs); !st) {
    if (begun.session) begun.session->abort(ctx);
    return writeFileFailure(w, st.error());
  }
  versions::crashPoint(versions::kMoveStepDisk);
  if (!finishMove(ctx, w, begun.session.get(), *oldAbs, *newAbs, newPath)) return;

  auto moved = examine(*newAbs);
  const std::string oldCompanion = docencoding::CompanionDir(*oldAbs);
  if (moved && moved->exists && !moved->isDir && exists(oldCompanion)) {
    const std::string newCompanion = docencoding::CompanionDir(*newAbs);
    if (auto st = renameNoReplace(oldCompanion, newCompanion); !st) {
      log::warnStdout("Warning: failed to rename image folder " + oldCompanion + " to " + newCompanion +
                      ": " + st.error().message());
    } else {
      rewriteLinks(*newAbs, path, newPath);
    }
  }
  writeDone(w, "Renamed successfully");
}

void HandleCopy(http::Request& r, http::Response& w) {
  using namespace rename_detail;  // NOLINT
  auto p = prepareTransfer(r, w, kCopyIntoItselfText);
  if (!p) return;
  std::string stoppedAt;
  if (auto st = library::copyWhole(p->sourceAbs, p->targetAbs, &stoppedAt); !st)
    return writeCopyFailure(w, st.error(), stoppedAt, p->sourceAbs, p->rel.source);
  if (!p->sourceIsDir) {
    const std::string oldCompanion = docencoding::CompanionDir(p->sourceAbs);
    auto companion = examine(oldCompanion);
    if (companion && companion->isDir) {
      const std::string newCompanion = docencoding::CompanionDir(p->targetAbs);
      auto plan = mergePlan(oldCompanion, newCompanion);
      if (plan && !*plan) {
        // The images go with the copy or the copy does not happen.
        if (auto st = library::copyWhole(oldCompanion, newCompanion, &stoppedAt); !st) {
          ::unlink(p->targetAbs.c_str());
          return writeCopyFailure(w, st.error(), stoppedAt, oldCompanion, companionRelative(p->rel.source));
        }
        rewriteLinks(p->targetAbs, p->rel.source, p->rel.target);
      } else if (auto st = copyCompanion(oldCompanion, newCompanion); !st) {
        log::warnStdout("Warning: failed to copy image folder " + oldCompanion + " to " + newCompanion +
                        ": " + st.error().message());
      } else {
        rewriteLinks(p->targetAbs, p->rel.source, p->rel.target);
      }
    }
  }
  writeDone(w, "Copied successfully");
}

void HandleMove(http::Request& r, http::Response& w) {
  using namespace rename_detail;  // NOLINT
  auto p = prepareTransfer(r, w, kMoveIntoItselfText);
  if (!p) return;
  auto begun = beginMove(p->ctx, w, p->rel.source, p->rel.target);
  if (!begun.proceed) return;
  if (auto st = moveNoReplace(p->sourceAbs, p->targetAbs); !st) {
    if (begun.session) begun.session->abort(p->ctx);
    return writeFileFailure(w, st.error(), "Failed to move: ");
  }
  versions::crashPoint(versions::kMoveStepDisk);
  if (!finishMove(p->ctx, w, begun.session.get(), p->sourceAbs, p->targetAbs, p->rel.target)) return;

  auto moved = examine(p->targetAbs);
  const std::string oldCompanion = docencoding::CompanionDir(p->sourceAbs);
  if (moved && moved->exists && !moved->isDir && exists(oldCompanion)) {
    const std::string newCompanion = docencoding::CompanionDir(p->targetAbs);
    if (auto st = moveCompanion(oldCompanion, newCompanion); !st) {
      log::warnStdout("Warning: failed to move image folder " + oldCompanion + " to " + newCompanion +
                      ": " + st.error().message());
    } else {
      rewriteLinks(p->targetAbs, p->rel.source, p->rel.target);
    }
  }
  writeDone(w, "Moved successfully");
}

}  // namespace quorvel::handlers
