#include "internal/versions/sync/rewrite_intent.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/store/statcache.h"
#include "internal/versions/history/backups.h"
#include "internal/versions/history/prune.h"
#include "internal/versions/history/replay.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/sync/rewrite_propagation.h"
#include "internal/versions/sync/transfer.h"

namespace quorvel::versions {

bool RewriteIntent::usable() const {
  if (Ref.empty() || Remote.empty()) return false;
  auto expected = Hash::fromHex(ExpectedServerHead);
  return expected && !expected->isZero() && Hash::fromHex(RewrittenHead).has_value();
}

Result<RewriteIntent> newRewriteIntent(const std::string& path, const std::string& ref, const std::string& remote,
                                       const Hash& expected, const Hash& rewritten) {
  if (ref.empty() || remote.empty())
    return fail(Error(kRewriteIntentIncomplete)
                    .rewrap(fmt::format("{}, got {}/{}", kRewriteIntentIncomplete.text, quote(ref), quote(remote))));
  if (expected.isZero())
    return fail(Error(kRewriteIntentNoHead)
                    .rewrap(fmt::format("rewrite intent for {} on {} names no server head to replace", quote(ref),
                                        quote(remote))));
  return RewriteIntent{path, ref, remote, expected.hex(), rewritten.hex(), std::chrono::system_clock::now()};
}

Status RewriteIntentStore::save() const {
  if (intents.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(sysError(errno, "remove " + file));
    return {};
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& i : intents) {
    OrderedJson j = OrderedJson::object();
    j["path"] = i.Path;
    j["ref"] = i.Ref;
    j["remote"] = i.Remote;
    j["expectedServerHead"] = i.ExpectedServerHead;
    j["rewrittenHead"] = i.RewrittenHead;
    j["updatedAt"] = formatTimeUTC(i.UpdatedAt);
    list.push_back(std::move(j));
  }
  OrderedJson doc = OrderedJson::object();
  doc["intents"] = std::move(list);
  return writeFileAtomic(file, dumpJSON(doc));
}

void RewriteIntentStore::put(const RewriteIntent& in) {
  if (!in.usable()) return;
  for (auto& i : intents) {
    if (i.Ref != in.Ref || i.Remote != in.Remote) continue;
    if (i.RewrittenHead == in.RewrittenHead) {
      i.Path = in.Path;
    } else {
      // The server still holds the head from before the first rewrite.
      i.RewrittenHead = in.RewrittenHead;
      i.UpdatedAt = in.UpdatedAt;
    }
    return;
  }
  intents.push_back(in);
}

RewriteIntentStore loadRewriteIntents(const std::string& storeDir) {
  RewriteIntentStore s;
  s.file = storeDir + "/" + std::string(kRewriteIntentFileName);
  auto text = readFile(s.file);
  if (!text) return s;
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) return s;
  auto it = doc->find("intents");
  if (it == doc->end()) return s;
  if (!it->is_array()) return s;
  auto str = [](const Json& j, const char* key) {
    auto f = j.find(key);
    return f != j.end() && f->is_string() ? f->get<std::string>() : std::string();
  };
  // A malformed entry makes the whole file unusable, as a failed decode would.
  for (const auto& j : *it)
    if (!j.is_object()) return s;
  std::map<std::pair<std::string, std::string>, size_t> at;
  for (const auto& j : *it) {
    RewriteIntent i{str(j, "path"), str(j, "ref"), str(j, "remote"), str(j, "expectedServerHead"),
                    str(j, "rewrittenHead"), {}};
    std::string when = str(j, "updatedAt");
    if (!when.empty()) {
      auto t = parseTime(when);
      if (!t) return RewriteIntentStore{{}, s.file};
      i.UpdatedAt = *t;
    }
    if (!i.usable()) continue;
    auto key = std::make_pair(i.Ref, i.Remote);
    auto found = at.find(key);
    if (found == at.end()) {
      at[key] = s.intents.size();
      s.intents.push_back(std::move(i));
    } else if (i.UpdatedAt < s.intents[found->second].UpdatedAt) {
      s.intents[found->second] = std::move(i);
    }
  }
  return s;
}

Status SyncLayer::recordRewriteIntent(const std::string& path, const Hash& oldHead, const Hash& newHead) {
  auto servers = remoteNames();
  if (!servers) return fail(servers.error());
  if (servers->empty()) return {};
  auto branch = refName(path);
  if (!branch) return fail(branch.error());
  std::string ref = std::string(kBranchRefPrefix) + *branch;
  RewriteIntentStore s = loadRewriteIntents(storeDir());
  auto repo = Repository();
  for (const auto& server : *servers) {
    // The server's last seen head, when the history being rewritten holds
    // it: compared by its name, it needs none of the versions removed.
    Hash expected = oldHead;
    if (repo)
      if (auto seen = readRef(*repo, trackingRef(server, *branch)); seen && *seen && !(*seen)->isZero() &&
                                                                     isAncestorOf(*repo, **seen, oldHead))
        expected = **seen;
    auto intent = newRewriteIntent(path, ref, server, expected, newHead);
    if (!intent) return fail(intent.error());
    s.put(*intent);
  }
  return s.save();
}

Status SyncLayer::dropRewriteIntents(const std::string& ref) {
  RewriteIntentStore s = loadRewriteIntents(storeDir());
  size_t before = s.intents.size();
  std::erase_if(s.intents, [&](const RewriteIntent& i) { return i.Ref == ref; });
  if (s.intents.size() == before) return {};
  return s.save();
}

Status SyncLayer::forgetRewriteIntent(const std::string& ref, const std::string& rewritten) {
  RewriteIntentStore s = loadRewriteIntents(storeDir());
  size_t before = s.intents.size();
  std::erase_if(s.intents, [&](const RewriteIntent& i) { return i.Ref == ref && i.RewrittenHead == rewritten; });
  if (s.intents.size() == before) return {};
  return s.save();
}

namespace {

// Whether `head` is in this device's own former history of a book that
// moves from `from` to `to` (branch names): the head its branch had when
// the book last moved away from `to`, or one of the book's prune backups.
bool ownFormerHistory(GitRepo& repo, const Hash& head, const std::string& from, const std::string& to) {
  auto refs = listDirectRefs(repo);
  if (!refs) return false;
  const std::string moved = std::string(kMoveBackupPrefix) + to;
  const std::string fromBackups = std::string(kBackupRefPrefix) + from + "/";
  const std::string toBackups = std::string(kBackupRefPrefix) + to + "/";
  for (const auto& [name, h] : *refs)
    if ((name == moved || name.starts_with(fromBackups) || name.starts_with(toBackups)) && isAncestorOf(repo, head, h))
      return true;
  return false;
}

}  // namespace

Status SyncLayer::moveRewriteIntents(const MovePlan& plan) {
  RewriteIntentStore intents = loadRewriteIntents(storeDir());
  bool changed = false;
  for (const auto& m : plan.refs) {
    if (m.from == m.to) continue;
    for (auto& i : intents.intents) {
      if (i.Ref != m.from) continue;
      i.Ref = m.to;
      if (!m.toPath.empty()) i.Path = m.toPath;
      changed = true;
    }
  }
  // A server may still hold the book under the name it moves to, from
  // before it moved away from that name: a history the moves and prunes
  // since have rewritten. Where that copy is the device's own former
  // history, replacing it is a pending rewrite like a prune's; a copy that
  // went on elsewhere stays a conflict.
  auto repo = Repository();
  auto servers = remoteNames();
  if (repo && servers) {
    for (const auto& m : plan.refs) {
      if (m.from == m.to || !m.from.starts_with(kBranchRefPrefix) || !m.to.starts_with(kBranchRefPrefix)) continue;
      const std::string from = m.from.substr(kBranchRefPrefix.size()), to = m.to.substr(kBranchRefPrefix.size());
      auto head = readRef(*repo, m.to);
      if (!head || !*head || (*head)->isZero()) continue;
      for (const auto& server : *servers) {
        auto seen = readRef(*repo, trackingRef(server, to));
        if (!seen || !*seen || (*seen)->isZero()) continue;
        const Hash& t = **seen;
        if (isAncestorOf(*repo, t, **head) || !ownFormerHistory(*repo, t, from, to)) continue;
        auto intent = newRewriteIntent(m.toPath, m.to, server, t, **head);
        if (!intent) continue;
        auto same = std::find_if(intents.intents.begin(), intents.intents.end(),
                                 [&](const RewriteIntent& i) { return i.Ref == m.to && i.Remote == server; });
        if (same == intents.intents.end()) {
          intents.intents.push_back(*intent);
        } else {
          // An intent carried along from the other name expects that
          // name's copy; this server's copy under this name is the one
          // the book's pushes meet now.
          auto expected = Hash::fromHex(same->ExpectedServerHead);
          if (expected && isAncestorOf(*repo, t, *expected)) continue;
          same->ExpectedServerHead = t.hex();
        }
        changed = true;
      }
    }
  }
  if (!changed) return {};
  return intents.save();
}

}  // namespace quorvel::versions
