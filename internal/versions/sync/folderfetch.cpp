#include "internal/versions/sync/folderfetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "core/files.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/folderobjects.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/store/wholeness.h"

namespace quorvel::versions {

namespace {

// The wanted objects no copied pack holds, packed from the server on every
// core into the library's store (its pack is flushed before it is named).
Status packInto(git_repository* server, git_odb* local, const std::vector<git_oid>& objects) {
  git_packbuilder* pb = nullptr;
  if (int rc = git_packbuilder_new(&pb, server); rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_packbuilder, decltype(&git_packbuilder_free)> pbGuard(pb, git_packbuilder_free);
  git_packbuilder_set_threads(pb, 0);
  for (const auto& o : objects)
    if (int rc = git_packbuilder_insert(pb, &o, nullptr); rc != 0) return fail(gitError(rc));
  git_odb_writepack* wp = nullptr;
  if (int rc = git_odb_write_pack(&wp, local, nullptr, nullptr); rc != 0) return fail(gitError(rc));
  std::unique_ptr<git_odb_writepack, void (*)(git_odb_writepack*)> wpGuard(wp, [](git_odb_writepack* w) { w->free(w); });
  struct Sink {
    git_odb_writepack* wp;
    git_indexer_progress stats{};
  } sink{wp};
  int rc = git_packbuilder_foreach(
      pb,
      [](void* buf, size_t size, void* payload) -> int {
        auto* s = static_cast<Sink*>(payload);
        return s->wp->append(s->wp, buf, size, &s->stats);
      },
      &sink);
  if (rc == 0) rc = wp->commit(wp, &sink.stats);
  if (rc != 0) return fail(gitError(rc));
  return {};
}

std::string specSourceOf(const std::string& spec) {
  std::string s = spec[0] == '+' ? spec.substr(1) : spec;
  return s.substr(0, s.find(':'));
}
std::string specDestinationOf(const std::string& spec) {
  auto colon = spec.find(':');
  return colon == std::string::npos ? "" : spec.substr(colon + 1);
}

}  // namespace

std::optional<std::string> folderURLPath(const std::string& url) {
  if (url.rfind("file://", 0) != 0) return std::nullopt;
  std::string out;
  for (size_t i = 7; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(url[i]);
    }
  }
  return out;
}

std::optional<Result<std::vector<std::string>>> fetchFromFolderStore(git_repository* repo,
                                                                     const std::string& storePath,
                                                                     const std::vector<std::string>& specs) {
  const std::string objects = storePath + "/objects";
  // Objects borrowed from elsewhere or a cut history: the git library's way.
  auto opened = openPlainStore(storePath);
  if (!opened) return std::nullopt;
  git_repository* server = opened->get();
  git_odb* odb = nullptr;
  if (int rc = git_repository_odb(&odb, repo); rc != 0) return Result<std::vector<std::string>>(fail(gitError(rc)));
  std::unique_ptr<git_odb, decltype(&git_odb_free)> odbGuard(odb, git_odb_free);

  // What the server lists of the wanted heads.
  std::vector<std::string> wanted;
  std::vector<git_oid> tips;
  for (const auto& s : specs) {
    git_oid id;
    if (git_reference_name_to_id(&id, server, specSourceOf(s).c_str()) != 0) {
      git_error_clear();
      continue;
    }
    git_object_t type = GIT_OBJECT_INVALID;
    git_odb* sodb = nullptr;
    size_t size = 0;
    bool commit = git_repository_odb(&sodb, server) == 0 && git_odb_read_header(&size, &type, sodb, &id) == 0 &&
                  type == GIT_OBJECT_COMMIT;
    git_odb_free(sodb);
    if (!commit) {
      git_error_clear();
      return std::nullopt;
    }
    wanted.push_back(s);
    tips.push_back(id);
  }
  if (wanted.empty()) return Result<std::vector<std::string>>(wanted);

  std::vector<git_oid> missing;
  if (!missingObjects(server, odb, tips, missing)) {
    git_error_clear();
    return std::nullopt;
  }

  // A pack the library mostly needs (or a small one) is copied as it is;
  // the wanted objects of the others are packed anew. None: the store is
  // left to the git library.
  std::string localObjects = std::string(git_repository_path(repo)) + "objects";
  auto bring = [&](const std::vector<git_oid>& lacking) -> std::optional<Status> {
    DurableCopies copies;
    ObjectPlan plan;
    if (!planObjectCopies(objects, localObjects, lacking, copies, plan) || !plan.elsewhere.empty()) return std::nullopt;
    for (const auto& o : plan.loose)
      copies.add(objects + "/" + looseObjectName(o), localObjects + "/" + looseObjectName(o));
    // A server changing under the copy (a repack removing a pack) is left
    // to the git library's transport, which reads it as it is now.
    if (auto st = copies.stage(); !st) return std::nullopt;
    if (!plan.packed.empty())
      if (auto st = packInto(server, odb, plan.packed); !st) return Status(fail(st.error()));
    if (auto st = copies.commit(); !st) return Status(fail(st.error()));
    if (int rc = git_odb_refresh(odb); rc != 0) return Status(fail(gitError(rc)));
    return Status{};
  };
  auto brought = bring(missing);
  if (!brought) return std::nullopt;
  if (!*brought) return Result<std::vector<std::string>>(fail(brought->error()));

  // The walk took a version the library holds with everything below it.
  // One that only a leftover object keeps may lack its parents: before a
  // ref names it, what the library lacks below the heads is brought too.
  if (auto whole = historyWhole(repo, tips); !whole) {
    if (!is(whole.error(), kStoreDamaged)) return Result<std::vector<std::string>>(fail(whole.error()));
    std::vector<git_oid> lacking;
    auto here = [&](const git_oid& id) { return git_odb_exists(odb, &id) == 1; };
    if (!missingObjects(server, here, tips, lacking, true)) {
      git_error_clear();
      return Result<std::vector<std::string>>(fail(whole.error()));
    }
    auto again = bring(lacking);
    if (!again) return Result<std::vector<std::string>>(fail(whole.error()));
    if (!*again) return Result<std::vector<std::string>>(fail(again->error()));
    if (auto st = historyWhole(repo, tips); !st) return Result<std::vector<std::string>>(fail(st.error()));
  }

  // Every object is on disk and flushed; now the refs.
  for (size_t i = 0; i < wanted.size(); ++i) {
    git_reference* ref = nullptr;
    int rc = git_reference_create(&ref, repo, specDestinationOf(wanted[i]).c_str(), &tips[i], 1, "fetch");
    if (rc != 0) return Result<std::vector<std::string>>(fail(gitError(rc)));
    git_reference_free(ref);
  }
  return Result<std::vector<std::string>>(wanted);
}

}  // namespace quorvel::versions
