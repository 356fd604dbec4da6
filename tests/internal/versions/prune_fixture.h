// Helpers of the prune, backup and housekeeping tests: a library whose book
// "Book" has a history of versions written directly, with trailers, so that
// histories of any shape and age can be built quickly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/versions/store/branch.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/service.h"
#include "internal/versions/store/trailers.h"
#include "tests/internal/versions/fixture.h"

namespace quorvel::versions::testing {

struct BookStore {
  TempLibrary lib;
  std::shared_ptr<Service> svc;
  std::string path = "Book";
  std::string ref = "refs/heads/quorvel/" + *refName("Book");

  BookStore() {
    lib.write("Book/a.md", "text");
    open();
    std::lock_guard w(svc->writeMutex());
    if (auto st = svc->ensureStoreLocked(); !st) throw std::runtime_error(st.error().message());
  }
  ~BookStore() { close(); }
  void open() {
    auto s = Service::Open(lib.root());
    if (!s) throw std::runtime_error(s.error().message());
    svc = *s;
  }
  void close() {
    if (svc) (void)svc->Close();
    svc.reset();
  }
  GitRepo& repo() { return *svc->Repository(); }

  Hash blobTree(const std::string& content) {
    auto b = writeBlob(repo(), content);
    EXPECT_TRUE(b);
    auto h = storeObject(repo(), ObjectType::Tree, bytesEncoder(encodeTree({{0100644, "a.md", *b}})));
    EXPECT_TRUE(h);
    return *h;
  }

  static std::string message(const std::string& title, std::string_view kind, const std::string& restoredFrom = "") {
    Metadata md;
    md.Version = kTrailerFormat;
    md.Kind = std::string(kind);
    md.Path = "Book";
    md.PathKind = "dir";
    md.RestoredFrom = restoredFrom;
    auto m = md.encode(title);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return *m;
  }

  // A commit from its raw bytes (author and committer lines as given).
  Hash rawCommit(const Hash& tree, const std::vector<Hash>& parents, const std::string& message, int64_t when,
                 const std::string& zone = "+0000") {
    std::string body = "tree " + tree.hex() + "\n";
    for (const auto& p : parents) body += "parent " + p.hex() + "\n";
    std::string who = "Quorvel Editor <editor@quorvel.invalid> " + std::to_string(when) + " " + zone;
    body += "author " + who + "\ncommitter " + who + "\n\n" + message;
    auto h = storeObject(repo(), ObjectType::Commit, bytesEncoder(body));
    EXPECT_TRUE(h);
    return *h;
  }

  // A straight history of `n` manual versions, oldest first, each a day
  // after the one before; the branch points at the last.
  std::vector<Hash> history(int n, int64_t start = 1700000000) {
    std::vector<Hash> out;
    for (int i = 0; i < n; ++i) {
      std::vector<Hash> parents;
      if (!out.empty()) parents.push_back(out.back());
      out.push_back(rawCommit(blobTree("v" + std::to_string(i)), parents, message("v" + std::to_string(i), kKindManual),
                              start + 86400 * i));
    }
    setBranch(out.back());
    return out;
  }

  void setBranch(const Hash& h) { ASSERT_TRUE(setRef(repo(), ref, h)); }
  std::string gitOut(const std::string& args, int* status = nullptr) { return git(lib.git(), args, status); }
  std::vector<std::string> log(const std::string& rev) {
    std::vector<std::string> out;
    std::stringstream ss(gitOut("rev-list --topo-order " + rev));
    for (std::string line; std::getline(ss, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
};

inline PrunePolicy keepPolicy(int n) {
  PrunePolicy p;
  p.mode = std::string(kPruneKeep);
  p.keep = n;
  return p;
}

inline PrunePolicy hashesPolicy(std::vector<std::string> hashes, bool ignorePins = false) {
  PrunePolicy p;
  p.mode = std::string(kPruneHashes);
  p.hashes = std::move(hashes);
  p.ignorePins = ignorePins;
  return p;
}

}  // namespace quorvel::versions::testing
