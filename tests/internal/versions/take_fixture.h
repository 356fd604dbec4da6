// Two libraries and a folder server between them, for the tests of taking a
// server's copy: "other" saves the server's version of a book and pushes it
// into the folder server "shelf" with git itself; "mine" has its own
// versions and unsaved files and fetches the server's copy through the
// library's own transfer, so the tracking ref is filled the way the
// program fills it.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/library/locks.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/journal.h"
#include "internal/versions/sync/secrets.h"
#include "internal/versions/service.h"
#include "internal/versions/sync/transfer.h"
#include "tests/internal/versions/fixture.h"
#include "tests/support/crash_harness.h"

namespace quorvel::versions::testing {

using Files = std::map<std::string, std::string>;

inline std::shared_ptr<Service> openLibrary(const std::string& root) {
  auto s = Service::Open(root);
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return nullptr;
  (*s)->setPathLocks(library::NewLocks());
  (*s)->setSecrets(std::make_shared<KeyringSecrets>(std::make_shared<MemoryCredentialStore>()));
  return *s;
}

inline void writeFiles(const std::string& root, const Files& files) {
  for (const auto& [rel, text] : files) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel, std::ios::binary | std::ios::trunc) << text;
  }
}

// The folder `base` holds mine/, other/ and shelf/.
struct TakeLibraries {
  std::string base;
  std::shared_ptr<Service> mine, other;

  explicit TakeLibraries(std::string b) : base(std::move(b)) {
    for (const char* d : {"mine", "other", "shelf"}) std::filesystem::create_directories(base + "/" + d);
  }
  ~TakeLibraries() { close(); }

  std::string root() const { return base + "/mine"; }
  std::string git() const { return root() + "/.git"; }
  std::string shelf() const { return base + "/shelf"; }
  void open() { mine = openLibrary(root()); }
  void close() {
    if (mine) (void)mine->Close();
    if (other) (void)other->Close();
    mine.reset();
    other.reset();
  }

  static std::string ref(const std::string& path = "book") {
    return std::string(kBranchRefPrefix) + *refName(path);
  }
  std::string head(const std::string& path = "book") const { return revParse(git(), ref(path)); }
  std::string tracking(const std::string& path = "book") const {
    return revParse(git(), trackingRef("shelf", *refName(path)));
  }
  static std::string revParse(const std::string& gitDir, const std::string& name) {
    int st = 0;
    auto out = testing::git(gitDir, "rev-parse --verify -q " + name, &st);
    return st == 0 ? out : "";
  }
  Files files() const { return quorvel::testing::fileTree(root()); }
  bool journalLeft() const { return std::filesystem::exists(journalPath(git(), kJournalTakeRemote)); }
  std::string journal() const {
    std::ifstream in(journalPath(git(), kJournalTakeRemote), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Saves `files` as a version of `path` in `svc`'s library (watching a
  // folder first) and gives the new head.
  static std::string saveIn(Service& svc, const std::string& root, const std::string& path, const Files& files,
                            const Rules* rules = nullptr) {
    writeFiles(root, files);
    if (std::filesystem::is_directory(root + "/" + path)) {
      auto watched = svc.Watch(path);
      EXPECT_TRUE(watched) << watched.error().message();
    }
    if (rules) {
      EXPECT_TRUE(svc.SetExclusions(path, *rules));
    }
    auto [r, st] = svc.CreateVersion(path, "");
    EXPECT_TRUE(st) << st.error().message();
    int status = 0;
    return testing::git(root + "/.git", "rev-parse " + ref(path), &status);
  }

  // The other library saves `files` as `path` and pushes its branch into
  // the shelf; gives the server head.
  std::string serverSaves(const std::string& path, const Files& files) {
    if (!other) {
      other = openLibrary(base + "/other");
      RemoteSpec spec;
      spec.name = "shelf";
      spec.url = shelf();
      auto saved = other->saveRemote(false, spec);
      EXPECT_TRUE(saved) << saved.error().message();
    }
    saveIn(*other, base + "/other", path, files);
    return pushOther(path);
  }
  std::string pushOther(const std::string& path) {
    int st = 0;
    auto out = testing::git(base + "/other/.git",
                            "push -q -f " + shellQuote(shelf() + "/.git") + " " + ref(path) + ":" + ref(path), &st);
    EXPECT_EQ(st, 0) << out;
    return revParse(shelf() + "/.git", ref(path));
  }

  // Mine registers the shelf (once) and fetches `path` into its tracking ref.
  void fetch(const std::string& path = "book") {
    if (!mine->remoteNames()->size()) {
      RemoteSpec spec;
      spec.name = "shelf";
      spec.url = shelf();
      auto saved = mine->saveRemote(false, spec);
      ASSERT_TRUE(saved) << saved.error().message();
    }
    auto got = mine->FetchPaths(Context::background(), "shelf", {path});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_NE(tracking(path), "");
  }
};

// The siblings among `files` of the library file `name` ("book/a.md" has
// "book/a (локальная …).md"), by their contents.
inline std::vector<std::string> siblingContents(const Files& files, const std::string& name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  bool ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) && dot + 1 < name.size();
  std::string stem = ext ? name.substr(0, dot) : name;
  std::string suffix = ext ? name.substr(dot) : "";
  std::vector<std::string> out;
  for (const auto& [rel, text] : files)
    if (rel.rfind(stem + " (локальная ", 0) == 0 && rel.size() >= suffix.size() &&
        rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(text);
  return out;
}

}  // namespace quorvel::versions::testing
