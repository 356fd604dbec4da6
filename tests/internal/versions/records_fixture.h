// Helpers of the version-record tests: an open store and commits written
// directly from file maps, so that histories of any shape can be built
// without going through a save.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/versions/store/branch.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/service.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions::testing {

// The full branch name of a versioned path.
inline std::string branchRefOf(const std::string& path) { return "refs/heads/quorvel/" + *refName(path); }

struct RecordsStore {
  TempLibrary lib;
  std::shared_ptr<Service> svc;
  std::shared_ptr<GitRepo> repo;

  RecordsStore() {
    auto s = Service::Open(lib.root());
    if (!s) throw std::runtime_error(s.error().message());
    svc = *s;
    std::lock_guard w(svc->writeMutex());
    if (auto st = svc->ensureStoreLocked(); !st) throw std::runtime_error(st.error().message());
    repo = svc->Repository();
  }
  ~RecordsStore() {
    if (svc) (void)svc->Close();
  }

  // A tree holding `files` (paths with "/" make folders).
  Hash tree(const std::map<std::string, std::string>& files, uint32_t mode = 0100644) {
    std::map<std::string, std::map<std::string, std::string>> sub;
    std::vector<TreeEntry> entries;
    for (const auto& [p, content] : files) {
      auto slash = p.find('/');
      if (slash != std::string::npos) {
        sub[p.substr(0, slash)][p.substr(slash + 1)] = content;
        continue;
      }
      auto b = writeBlob(*repo, content);
      EXPECT_TRUE(b);
      entries.push_back({mode, p, *b});
    }
    for (const auto& [name, inner] : sub) entries.push_back({040000, name, tree(inner, mode)});
    auto h = storeObject(*repo, ObjectType::Tree, bytesEncoder(encodeTree(entries)));
    EXPECT_TRUE(h);
    return *h;
  }

  Hash commit(const Hash& tree, const std::vector<Hash>& parents, const std::string& message, int64_t when,
              int offset = 0) {
    CommitFields c;
    c.tree = tree;
    c.parents = parents;
    c.author = c.committer = Signature{"Quorvel Editor", "editor@quorvel.invalid", when, offset};
    c.message = message;
    auto h = storeObject(*repo, ObjectType::Commit, bytesEncoder(encodeCommit(c)));
    EXPECT_TRUE(h);
    return *h;
  }

  void setRef(const std::string& ref, const Hash& h) {
    int st = 0;
    git(lib.git(), "update-ref " + ref + " " + h.hex(), &st);
    EXPECT_EQ(st, 0);
  }
};

}  // namespace quorvel::versions::testing
