// A small library with one book and two saved versions, shared by the
// restore tests and the restore crash tests.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/library/locks.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/service.h"
#include "internal/versions/store/trailers.h"
#include "tests/internal/versions/fixture.h"
#include "tests/support/crash_harness.h"

namespace quorvel::versions::testing {

using Files = std::map<std::string, std::string>;

// v1 and v2 of "book" as the tests write them; v2 changes one file, deletes
// one and adds one, so a restore to v1 writes, creates and deletes.
inline const Files kV1 = {{"book/a.md", "one"}, {"book/sub/b.md", "two"}, {"book/z.md", "last"}};
inline const Files kV2 = {{"book/a.md", "one, changed"}, {"book/c.md", "added"}, {"book/z.md", "last"}};

struct RestoreLibrary {
  std::string root;
  std::shared_ptr<Service> svc;
  std::string v1, v2;

  explicit RestoreLibrary(std::string r) : root(std::move(r)) {}
  ~RestoreLibrary() { close(); }

  std::string git() const { return root + "/.git"; }
  void open() {
    auto s = Service::Open(root);
    ASSERT_TRUE(s) << s.error().message();
    svc = *s;
    svc->setPathLocks(library::NewLocks());
  }
  void close() {
    if (svc) (void)svc->Close();
    svc.reset();
  }
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel, std::ios::binary | std::ios::trunc) << text;
  }
  void setFiles(const Files& files) const {
    std::error_code ec;
    std::filesystem::remove_all(root + "/book", ec);
    for (const auto& [rel, text] : files) write(rel, text);
  }
  Files files() const { return quorvel::testing::fileTree(root); }
  std::string save(const std::string& path = "book", const std::string& title = "") {
    auto [r, st] = svc->CreateVersion(path, title);
    EXPECT_TRUE(st) << st.error().message();
    return r.Versions.empty() ? "" : r.Versions.back().Hash;
  }
  // Saves v1 and v2 of the book.
  void twoVersions() {
    setFiles(kV1);
    v1 = save();
    setFiles(kV2);
    v2 = save();
  }
  std::string ref(const std::string& path = "book") const { return std::string(kBranchRefPrefix) + *refName(path); }
  std::string head(const std::string& path = "book") const {
    int st = 0;
    auto out = testing::git(git(), "rev-parse --verify -q " + ref(path), &st);
    return st == 0 ? out : "";
  }
  // The commit's parsed trailers and first parent, read with git itself.
  std::pair<Metadata, std::string> commit(const std::string& hash) const {
    auto msg = testing::git(git(), "log -1 --format=%B " + hash);
    auto parent = testing::git(git(), "log -1 --format=%P " + hash);
    auto m = commitMetadata(msg);
    return {m ? *m : Metadata{}, parent.substr(0, 40)};
  }
  bool journalLeft() const {
    return std::filesystem::exists(git() + "/quorvel-pending-restore.json") ||
           std::filesystem::exists(git() + "/quorvel-pending-restore-file.json");
  }
};

}  // namespace quorvel::versions::testing
