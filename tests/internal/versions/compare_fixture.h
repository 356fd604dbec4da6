// A store for the comparison tests: versions saved from the working copy,
// and versions written directly with any trailer format and any tree.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/versions/store/trailers.h"
#include "tests/internal/versions/records_fixture.h"

namespace quorvel::versions::testing {

struct CompareStore : RecordsStore {
  int64_t when = 1700000000;

  // Saves the working copy of `path`; the new version's hash.
  std::string save(const std::string& path) {
    auto [r, s] = svc->CreateVersion(path, "");
    EXPECT_TRUE(s) << s.error().message();
    return r.Versions.empty() ? "" : r.Versions.front().Hash;
  }
  // A version of `path` holding `files`, written without a save.
  std::string version(const std::string& path, const std::map<std::string, std::string>& files,
                      std::string_view kind = kKindDir, int format = 2, std::vector<std::string> exclude = {}) {
    Metadata m;
    m.Version = format;
    m.Kind = "manual";
    m.Path = path;
    m.PathKind = std::string(kind);
    m.Exclude = std::move(exclude);
    return commit(tree(files), {}, *m.encode("версия"), ++when).hex();
  }
};

}  // namespace quorvel::versions::testing
