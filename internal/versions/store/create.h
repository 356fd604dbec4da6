// Saving a version: the records a save gives back and the plan it carries
// from the snapshot to the commit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/store/rules.h"

namespace quorvel::versions {

// Which configured servers hold a version; three empty lists and total 0
// until the upload status fills it.
struct UploadStatus {
  std::vector<std::string> Uploaded;
  std::vector<std::string> Absent;
  std::vector<std::string> Unknown;
  int Total = 0;
};

// One version as every listing sends it.
struct Version {
  std::string Path;
  std::string Hash;  // 40 lower-case hexadecimal digits
  std::string Title;
  std::string Kind;
  TimePoint Time{};
  int OffsetMinutes = 0;  // the zone the time is written in
  bool Restorable = false;
  UploadStatus Upload;
  bool Pinned = false;
  int64_t Words = 0;  // omitted from JSON when 0
  // Two paths of the version that fold alike and that this library's disk
  // cannot hold side by side (then not restorable); omitted when none.
  std::vector<std::string> Collision;
};

OrderedJson uploadStatusToJSON(const UploadStatus& u);
OrderedJson versionToJSON(const Version& v);
// Takes a restorable folder version of `tree` as not restorable when two of
// its names cannot both be written on the disk under library `root`.
void markNameClash(GitRepo& repo, const std::string& root, Version& v, const Hash& tree);

// The answer of a save.
struct CreateResult {
  bool Watched = false;
  std::vector<Version> Versions;
};
OrderedJson createResultToJSON(const CreateResult& r);

// What a save of one path will write.
struct SavePlan {
  std::string path;
  std::string kind;  // "file" or "dir"
  Rules rules;
  std::string ref;  // full branch name
  Hash tree;
  std::vector<Hash> parents;  // the head, then the pending server heads
  std::vector<Hash> pending;  // server heads this version merges
  bool changed = false;
  std::shared_ptr<FileList> files;  // the files of `tree`
};

// The part of a sync-state record a save reads: the branch, the server, the
// server's head as last seen and the relation of the two histories.
struct SyncRecordView {
  std::string ref;
  std::string remote;
  std::string head;
  std::string state;
};

// The server heads a new version on `ref` must merge: the "diverged" heads
// that are in the local store and not already merged. A diverged head that
// descends from the local head fails with kNewerElsewhere.
Result<std::vector<Hash>> pendingParents(GitRepo& repo, const std::vector<SyncRecordView>& sync,
                                         const std::string& ref, const Hash& head);

// 40-digit lower-case hexadecimal texts.
std::vector<std::string> hashStrings(const std::vector<Hash>& hashes);

// With versions saved, wraps a later failure as kSavedButState.
Error savedButE(const Error& err, int saved);

}  // namespace quorvel::versions
