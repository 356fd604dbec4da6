// Automatic versions pushed to real servers by the autosave pass: what
// arrives where, and the note each kind of failing server leaves.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/versions/store/branch.h"
#include "internal/versions/store/history.h"
#include "tests/internal/servers/live_servers_fixture.h"

namespace quorvel::versions {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::GitServers;
using quorvel::testing::SilentListener;
using testing::LiveServersFixture;
using testing::TempLibrary;

// Live-server fixture whose service reads a clock the test moves by hand, so hours can pass
// between two autosave passes without waiting.
class AutosavePush : public LiveServersFixture {
 protected:
  void SetUp() override {
    LiveServersFixture::SetUp();
    // A skip raised in the base SetUp only returns from that function, so this one has to check
    // for it before touching the service.
    if (IsSkipped()) return;
    // The lambda captures the fixture and reads the member at each call, so adding to it later
    // moves the service's time too.
    svc->setAutosaveClockForTest([this] { return now; });
  }

  TimePoint now = std::chrono::system_clock::now();
};

TEST_F(AutosavePush, AnAutomaticVersionGoesToEachChosenServer) {
  const std::string branch = "refs/heads/quorvel/" + *refName("book");
  TempLibrary shelf;  // a folder server kept by this editor
  SilentListener silent;
  servers_->makeRepo("web.git");
  servers_->makeRepo("rival.git");
  ASSERT_TRUE(save(false, "web", servers_->httpURL("web.git"), GitServers::kPassword, GitServers::kUser));
  ASSERT_TRUE(save(false, "rival", servers_->httpURL("rival.git"), GitServers::kPassword, GitServers::kUser));
  ASSERT_TRUE(save(false, "shelf", shelf.root()));
  ASSERT_TRUE(save(false, "silent", "http://127.0.0.1:" + std::to_string(silent.port()) + "/git/book.git"));

  // Another library put its own book of the same name on "rival" first.
  {
    // The branch name is derived from the path alone, so this library's "book" lands on the very
    // ref the library under test will push to, with a history of its own.
    TempLibrary other;
    auto o = Service::Open(other.root());
    ASSERT_TRUE(o);
    (*o)->setSecrets(std::make_shared<KeyringSecrets>(std::make_shared<MemoryCredentialStore>()));
    other.write("book/chapter.md", "their work");
    ASSERT_TRUE((*o)->Watch("book"));
    ASSERT_TRUE((*o)->CreateVersion("book", "").second);
    ASSERT_TRUE((*o)->saveRemote(false, RemoteSpec{"rival", servers_->httpURL("rival.git"), GitServers::kUser,
                                                   GitServers::kPassword, "", false}));
    auto [r, st] = (*o)->pushPaths(Context::background(), "rival", {"book"}, false);
    ASSERT_TRUE(st) << st.error().message();
    (void)(*o)->Close();
  }
  // Taken before any autosave pass, as the proof later that the refused push left the other
  // library's head where it was.
  const std::string rivalHead = testing::git(servers_->repos() + "/rival.git", "rev-parse " + branch);

  lib.write("book/chapter.md", "one");
  ASSERT_TRUE(svc->Watch("book"));
  ASSERT_TRUE(svc->CreateVersion("book", "").second);
  lib.write("book/chapter.md", "one and two");
  // A threshold of 0 is stored as 0, not replaced by a default. "gone" was never saved as a
  // server, so the list starts with a name that cannot be resolved.
  ASSERT_TRUE(svc->SetAutosaveSettings(true, 60, 0, {"book"}, true, {"gone", "web", "silent", "rival", "shelf"}));
  // The silent server must give up soon; the others answer at once.
  setTransferLimits(TransferLimits{8s, 8s, 8s});

  // Both jumps, 2h and then 1h, are at least the 60-minute interval set above.
  now += 2h;
  ASSERT_TRUE(svc->AutosaveTick(Context::background()));
  now += 1h;
  // Real time is measured with the steady clock, because the test's own clock stands still during
  // the pass. 60s leaves ample room above the 8s transfer limits.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->AutosaveTick(Context::background()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // Has to come before the shelf checks, which read the plain chapter file in the folder as well
  // as the branch.
  svc->waitForFolderCopies();

  const std::string head = testing::git(lib.git(), "rev-parse " + branch);
  // rfind with position 0 returns 0 only when the subject starts with this prefix; the rest of the
  // subject is left unchecked.
  EXPECT_EQ(testing::git(lib.git(), "log -1 --format=%s " + branch).rfind("Автосохранение, ", 0), 0u);
  EXPECT_EQ(testing::git(servers_->repos() + "/web.git", "rev-parse " + branch), head);
  EXPECT_EQ(testing::git(shelf.git(), "rev-parse " + branch), head);
  EXPECT_EQ(shelf.read("book/chapter.md"), "one and two");
  EXPECT_EQ(testing::git(servers_->repos() + "/rival.git", "rev-parse " + branch), rivalHead);

  // Notes are compared by position. Their order follows the configured list (gone, web, silent,
  // rival, shelf) with the two successful servers left out. The path is empty for "gone" because
  // that note is about the list, not a book; an unreachable server counts as failed, a refusal
  // over foreign work as skipped.
  struct Want {
    const char *kind, *path, *remote, *message;
  } want[] = {
      {"push_failed", "", "gone", "Сервер «gone» больше не настроен — автосохранение вычеркнуло его из списка."},
      {"push_failed", "book", "silent", "Сервер «silent» не принял автосохранение книги «book»: не удалось связаться."},
      {"push_skipped", "book", "rival",
       "Сервер «rival» не принял автосохранение книги «book»: на сервере есть своя работа, которой здесь нет."},
  };
  auto notes = svc->DrainAutosaveNotes();
  // Must be an ASSERT: with more notes than expected, the loop would index past the end of the
  // table.
  ASSERT_EQ(notes.size(), std::size(want));
  for (size_t i = 0; i < notes.size(); ++i) {
    EXPECT_EQ(notes[i].kind, want[i].kind) << i;
    EXPECT_EQ(notes[i].path, want[i].path) << i;
    EXPECT_EQ(notes[i].remote, want[i].remote) << i;
    EXPECT_EQ(notes[i].message, want[i].message) << i;
  }
  // The server that is gone leaves the list for good; the others stay.
  EXPECT_EQ(svc->GetAutosaveSettings().pushServers, (std::vector<std::string>{"web", "silent", "rival", "shelf"}));
}

}  // namespace
}  // namespace quorvel::versions
