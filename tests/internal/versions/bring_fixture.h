// A folder server that another library filled, for the tests of bringing
// books into a library: the other library saves and pushes, the library
// under test registers the same folder and fetches.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/library/locks.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/sync/secrets.h"
#include "internal/versions/service.h"
#include "tests/internal/versions/fixture.h"
#include "tests/support/crash_harness.h"

namespace quorvel::versions::testing {

using BookFiles = std::map<std::string, std::string>;

inline constexpr const char* kShelf = "shelf";

// A library folder at a given place (made when missing, never removed):
// tests keep it inside a folder of their own to see writes beside it.
struct LibDir {
  std::string dir;
  explicit LibDir(std::string d) : dir(std::move(d)) { std::filesystem::create_directories(dir); }
  const std::string& root() const { return dir; }
  std::string path(const std::string& rel) const { return dir + "/" + rel; }
  std::string git() const { return dir + "/.git"; }
  void write(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary | std::ios::trunc) << content;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

inline void addShelf(Service& s, const std::string& folder) {
  s.setSecrets(std::make_shared<KeyringSecrets>(std::make_shared<MemoryCredentialStore>()));
  RemoteSpec spec;
  spec.name = kShelf;
  spec.url = folder;
  auto saved = s.saveRemote(false, spec);
  ASSERT_TRUE(saved) << saved.error().message();
}

struct Shelf {
  TempLibrary other;
  TempLibrary shelf;
  std::shared_ptr<Service> svc;

  Shelf() {
    auto s = Service::Open(other.root());
    EXPECT_TRUE(s) << s.error().message();
    svc = *s;
    addShelf(*svc, shelf.root());
  }
  ~Shelf() { (void)svc->Close(); }

  // Saves `files` as the next version of `book` (a folder, or a single file
  // when `files` has the one key "") in the other library, with `rules`
  // when given, and pushes it; gives the new head.
  std::string publish(const std::string& book, const BookFiles& files, const Rules* rules = nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(other.path(book), ec);
    for (const auto& [rel, text] : files) other.write(rel.empty() ? book : book + "/" + rel, text);
    if (rules) {
      EXPECT_TRUE(svc->Watch(book));
      auto st = svc->SetExclusions(book, *rules);
      EXPECT_TRUE(st) << st.error().message();
    }
    auto [made, st] = svc->CreateVersion(book, "");
    EXPECT_TRUE(st) << st.error().message();
    auto [pushed, pst] = svc->pushPaths(Context::background(), kShelf, {book}, false);
    EXPECT_TRUE(pst) << pst.error().message();
    return made.Versions.empty() ? "" : made.Versions.back().Hash;
  }
};

inline std::string branchOf(const std::string& path) { return std::string(kBranchRefPrefix) + *refName(path); }

// The hash a ref of the store at `gitDir` names, read with git itself.
inline std::string refAt(const std::string& gitDir, const std::string& ref) {
  int st = 0;
  auto out = git(gitDir, "rev-parse -q --verify " + ref, &st);
  return st == 0 ? out : "";
}

// The library's files under `prefix` ("" for all) with their bytes.
inline BookFiles filesUnder(const std::string& root, const std::string& prefix = "") {
  BookFiles out;
  for (auto& [rel, bytes] : quorvel::testing::fileTree(root))
    if (prefix.empty() || rel.rfind(prefix + "/", 0) == 0 || rel == prefix) out[rel] = bytes;
  return out;
}

}  // namespace quorvel::versions::testing
