// A watched book with everything a move must carry: two versions, a pin, a
// prune backup, a rewrite intent and an exclusion. Shared
// by the move tests through the file API and the move crash tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/versions/store/branch.h"
#include "internal/versions/history/prune.h"
#include "internal/versions/sync/rewrite_intent.h"
#include "internal/versions/service.h"
#include "tests/internal/versions/fixture.h"
#include "tests/internal/versions/restore_fixture.h"

namespace quorvel::versions::testing {

inline constexpr const char* kBackupName = "1700000000-0badc0de";

// Saves v1 and v2 of "book", pins v1, keeps v2 as a prune backup, records
// an intent for the server "origin" and excludes "book/drafts".
inline void seedCarriedRecords(RestoreLibrary& lib) {
  Rules rules;
  rules.Path = "book";
  rules.Exclude = {"drafts"};
  lib.twoVersions();
  ASSERT_TRUE(lib.svc->SetExclusions("book", rules));
  lib.write("book/drafts/x.md", "draft");
  ASSERT_TRUE(lib.svc->SetPinned(lib.v1, true));
  const std::string name = *refName("book");
  git(lib.git(), "update-ref refs/quorvel/backup/" + name + "/" + kBackupName + " " + lib.v2);
  RewriteIntentStore intents = loadRewriteIntents(lib.git());
  auto intent = newRewriteIntent("book", lib.ref(), "origin", *Hash::fromHex(lib.v1), *Hash::fromHex(lib.v2));
  ASSERT_TRUE(intent) << intent.error().message();
  intents.put(*intent);
  ASSERT_TRUE(intents.save());
}

// What a finished move of "book" to `to` leaves, checked with git itself
// where it can: the new branch holds the history under the new path, the
// records name the new path or branch.
inline void expectCarried(RestoreLibrary& lib, const std::string& to, bool caseOnly) {
  const std::string newRef = lib.ref(to);
  const std::string newName = *refName(to);
  const std::string oldName = *refName("book");
  int st = 0;
  const std::string log = git(lib.git(), "log --format=%B%x00 " + newRef, &st);
  ASSERT_EQ(st, 0) << log;
  EXPECT_NE(log.find("Quorvel-Path: " + to + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Quorvel-Path: book\n"), std::string::npos) << log;
  EXPECT_EQ(git(lib.git(), "rev-list --count " + newRef), "2");
  if (!caseOnly) {
    git(lib.git(), "rev-parse --verify -q refs/heads/quorvel/" + oldName, &st);
    EXPECT_NE(st, 0) << "the old branch is left";
    EXPECT_EQ(git(lib.git(), "rev-parse refs/heads/quorvel-backup/" + oldName), lib.v2);
    EXPECT_EQ(git(lib.git(), "rev-parse refs/quorvel/backup/" + newName + "/" + kBackupName), lib.v2);
  }
  // The trees are the old ones: the same files in the same versions.
  EXPECT_EQ(git(lib.git(), "rev-parse " + newRef + "^{tree}"), git(lib.git(), "rev-parse " + lib.v2 + "^{tree}"));
  const std::string newV1 = git(lib.git(), "rev-parse " + newRef + "~1");
  auto pins = lib.svc->pinnedSnapshot();
  EXPECT_TRUE(pins.contains(newV1)) << "the pin did not follow";
  auto watched = lib.svc->Watched();
  ASSERT_TRUE(watched);
  ASSERT_EQ(watched->size(), 1u);
  EXPECT_EQ((*watched)[0].Path, to);
  EXPECT_EQ((*watched)[0].Ref, newRef);
  EXPECT_EQ((*watched)[0].Rules.Exclude, std::vector<std::string>{"drafts"});
  auto intents = loadRewriteIntents(lib.git());
  ASSERT_EQ(intents.intents.size(), 1u);
  EXPECT_EQ(intents.intents[0].Ref, newRef);
  // A case-only move keeps its branch, and its intents as they were.
  EXPECT_EQ(intents.intents[0].Path, caseOnly ? "book" : to);
  EXPECT_FALSE(std::filesystem::exists(lib.git() + "/quorvel-pending-move.json"));
}

}  // namespace quorvel::versions::testing
