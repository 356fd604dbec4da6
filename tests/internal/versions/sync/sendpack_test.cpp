// A push over smart HTTP speaks receive-pack itself: what lands must be a
// repository the git command checks as sound, a push sends only what the
// server lacks, a server ref that moved after the listing is refused, and
// a large file goes out without the pack ever being held whole.
#include "internal/versions/sync/sendpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/versions/errors.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/sync/pushref.h"
#include "tests/internal/servers/servers_fixture.h"
#include "tests/internal/versions/bring_fixture.h"

namespace quorvel::versions {
namespace {

using quorvel::testing::GitServers;
using testing::git;
using testing::runCommand;
using testing::TempLibrary;

namespace fs = std::filesystem;

// The seed fixes the text, so two calls with one seed in the same build agree and different seeds
// give different files. Size counts bytes, not letters: "слово" alone takes 10 in UTF-8. Whole
// words are appended until the size is reached, so the result may run a few bytes over it.
std::string chapterText(unsigned seed, size_t size) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) s += "слово" + std::to_string(rng() % 1000) + (rng() % 9 ? " " : ".\n");
  return s;
}

// Names come back in directory order, which is not sorted, so callers compare by membership rather
// than by position.
std::vector<std::string> packIndexesIn(const std::string& store) {
  std::vector<std::string> out;
  // With an error code passed in, a pack folder that does not exist gives an empty list instead of
  // an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(store + "/objects/pack", ec))
    if (e.path().extension() == ".idx") out.push_back(e.path().filename().string());
  return out;
}

// The four hex digits count themselves as well as the text: "unpack ok\n" is 10 bytes, so its line
// starts with 000e. The buffer holds exactly four digits and the terminator, enough for texts of
// up to 65531 bytes.
std::string pktLine(const std::string& s) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", s.size() + 4);
  return len + s;
}

// The hash is read back with the git command from the book's branch, so the tests compare against
// what the repository holds, not against what CreateVersion reported. A failure is recorded with
// EXPECT because ASSERT cannot be used in a function that returns a value; the caller runs on.
std::string versionIn(TempLibrary& lib, Service& svc, const std::string& book) {
  auto [made, st] = svc.CreateVersion(book, "");
  EXPECT_TRUE(st) << st.error().message();
  return git(lib.git(), "rev-parse " + std::string(kBranchRefPrefix) + *refName(book));
}

struct SendPack : testing::WithGitServers<testing::ServersFixture> {
  // The book's branch as the server names it. It differs from the library's own ref, which
  // versionIn builds from kBranchRefPrefix.
  std::string bookRef() const { return "refs/heads/" + std::string(kDefaultPrefix) + *refName("book"); }
  std::string version(const std::string& book) { return versionIn(lib, *svc, book); }
  // A bare repository on the server that keeps every pack it receives as
  // it came.
  std::string serverRepo(const std::string& name) {
    servers_->makeRepo(name);
    std::string store = servers_->repos() + "/" + name;
    // Git unpacks a received pack into loose objects when it holds fewer objects than this limit.
    // With 1 even a tiny pack stays a pack; otherwise the four objects of a small second push
    // would leave no index for packIndexesIn to find.
    git(store, "config receive.unpackLimit 1");
    return store;
  }
};

TEST_F(SendPack, APushLandsSoundAndASecondOneSendsOnlyWhatIsNew) {
  struct Case {
    const char* name;
    bool packedLocally;  // the library's history packed (with deltas) by the git command first
    bool otherBook;      // the library holds a book that is not pushed
    bool ssh;            // over SSH rather than HTTP
  } cases[] = {
      {"loose objects", false, false, false},
      {"the library's pack sent as it is", true, false, false},
      {"a pack that also holds a book not pushed stays home", true, true, false},
      {"over ssh", true, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh library and, through n, a fresh server repository, so objects packed
    // or pushed by one row cannot hide a fault in the next.
    testing::OtherLibrary o;
    auto& lib = o.lib;
    auto& svc = o.svc;
    auto version = [&](const std::string& book) { return versionIn(lib, *svc, book); };
    const std::string name = "sp-land-" + std::to_string(n++) + ".git";
    const std::string store = serverRepo(name);
    ASSERT_TRUE(c.ssh ? svc->saveRemote(false, RemoteSpec{"web", servers_->sshURL(name), "", "", "", false})
                      : svc->saveRemote(false, RemoteSpec{"web", servers_->httpURL(name), GitServers::kUser,
                                                          GitServers::kPassword, "", false}));
    // The loop index is both the seed and the file name, so the thirty chapters all differ and
    // each is a blob of its own.
    for (int i = 0; i < 30; ++i) lib.write("book/ch" + std::to_string(i) + ".md", chapterText(i, 6000));
    std::string head = version("book");
    std::string secret;
    if (c.otherBook) {
      lib.write("diary/day.md", "Не для сервера.\n");
      version("diary");
      // The hash of the diary's blob, kept so that the server can be asked for the object itself
      // later on.
      secret = git(lib.git(), "rev-parse " + std::string(kBranchRefPrefix) + *refName("diary") + ":day.md");
    }
    // Repacking has to follow both versions: -a puts everything reachable into one pack, so in the
    // row with the diary that pack mixes the two books. -d then drops the loose copies, leaving
    // the pack as the source of the first push.
    if (c.packedLocally) runCommand("git --git-dir=" + lib.git() + " repack -adq");
    auto [r1, st1] = svc->pushPaths(Context::background(), "web", {"book"}, false);
    ASSERT_TRUE(st1) << st1.error().message();

    lib.write("book/ch3.md", "Третья глава заново.\n");
    lib.write("book/new.md", "Новая глава.\n");
    head = version("book");
    // Taken after the first push and before the second, so the loop below can skip the packs that
    // were already there.
    auto before = packIndexesIn(store);
    auto [r2, st2] = svc->pushPaths(Context::background(), "web", {"book"}, false);
    ASSERT_TRUE(st2) << st2.error().message();
    // The pack with the new version holds that version only: its commit,
    // the changed tree and the two files.
    int withHead = 0;
    for (const auto& idx : packIndexesIn(store)) {
      if (std::find(before.begin(), before.end(), idx) != before.end()) continue;
      // verify-pack prints one line per object, hash first and type second. The grep drops the
      // summary lines and cut leaves one hash per line, so counting newlines counts objects. A
      // delta base that the server had to append to complete a thin pack would be counted too.
      auto listed = runCommand("git verify-pack -v " + store + "/objects/pack/" + idx +
                               " | grep ' blob \\| tree \\| commit ' | cut -d' ' -f1");
      if (listed.find(head) == std::string::npos) continue;  // the catalogue's
      ++withHead;
      EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 4) << listed;
    }
    // Without this count the loop would pass silently if no new pack held the new commit.
    EXPECT_EQ(withHead, 1);

    EXPECT_EQ(testing::refAt(store, bookRef()), head);
    // The echo runs just when fsck exits with zero, so a failure shows up as a missing "ok".
    // Unreachable objects are no damage, and --no-dangling keeps them from adding lines that would
    // break the exact comparison.
    EXPECT_EQ(runCommand("git --git-dir=" + store + " fsck --full --strict --no-dangling && echo ok"), "ok\n");
    if (c.otherBook) {
      int rc = 0;
      // cat-file -e looks the object up by hash, so it finds the diary's blob even if it came
      // inside a pack with no ref leading to it.
      git(store, "cat-file -e " + secret, &rc);
      EXPECT_NE(rc, 0) << "the book not pushed reached the server";
    }
    TempLibrary clone;
    runCommand("git clone -q -b " + std::string(kDefaultPrefix) + *refName("book") + " " + store + " " +
               clone.path("c"));
    // The comparison is with the library's files as they stand now, so chapter 3 is checked in its
    // rewritten form and the other 29 in the form the first push carried.
    for (int i = 0; i < 30; ++i) {
      std::string rel = "ch" + std::to_string(i) + ".md";
      EXPECT_EQ(clone.read("c/" + rel), lib.read("book/" + rel)) << rel;
    }
    EXPECT_EQ(clone.read("c/new.md"), lib.read("book/new.md"));
    // The push named just the book, yet refs/heads/main has to arrive with it and match the
    // library's.
    EXPECT_EQ(testing::refAt(store, "refs/heads/main"), testing::refAt(lib.git(), "refs/heads/main"));
  }
}

// The client itself, on a connection the git library opened and listed.
TEST_F(SendPack, SendsOnTheListedConnectionAndTheServerRefusesARefThatMovedSince) {
 // Both passes work on the fixture's one library, so in the ssh pass the book already has the http
 // pass's versions behind it, and the first send into the empty repository has to carry them as
 // well.
 for (bool ssh : {false, true}) {
  SCOPED_TRACE(ssh ? "ssh" : "http");
  const std::string repoName = ssh ? "sp-direct-ssh.git" : "sp-direct-http.git";
  const std::string url = ssh ? servers_->sshURL(repoName) : servers_->httpURL(repoName);
  const std::string store = serverRepo(repoName);
  lib.write("book/ch.md", ssh ? "Первая по ssh.\n" : "Первая.\n");
  const std::string first = version("book");
  lib.write("book/ch.md", ssh ? "Вторая по ssh.\n" : "Вторая.\n");
  const std::string second = version("book");
  const Hash h1 = *Hash::fromHex(first), h2 = *Hash::fromHex(second);
  // Another writer's version, on the server only.
  auto theirsOnServer = [&] {
    // commit-tree builds a commit straight in the bare repository, reusing the tree of the first
    // version with that version as parent. The identity is given on the command line so the commit
    // does not depend on the machine's git settings. runCommand keeps the final newline, hence the
    // pop_back.
    std::string t = runCommand("git -c user.name=t -c user.email=t@t --git-dir=" + store + " commit-tree -p " +
                               first + " -m theirs " + first + "^{tree}");
    t.pop_back();
    git(store, "update-ref " + bookRef() + " " + t);
    return t;
  };

  // The rows build on each other and must stay in this order: the first creates the ref at h1, the
  // second moves it from h1 to h2, and the third expects h2 while the server has already gone
  // elsewhere. An empty expected hash stands for a ref that does not exist yet.
  struct Case {
    const char* name;
    Hash target, expected;
    bool moveMeanwhile;  // the server's ref moves between the listing and the send
    bool refused;
  } cases[] = {
      {"into the empty repository", h1, Hash{}, false, false},
      {"on top of what it listed", h2, h1, false, false},
      {"the ref moved after the listing", h2, h2, true, true},
  };
  installTransports();
  auto repo = svc->Repository();
  ASSERT_TRUE(repo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = repo->borrow();
    ASSERT_TRUE(handle);
    TransferScope scope(Context::background());
    git_remote* remote = nullptr;
    ASSERT_EQ(git_remote_create_anonymous(&remote, handle->get(), url.c_str()), 0);
    // Declared after the borrowed handle, so the remote is freed before the repository it was
    // created in is given back, also when an ASSERT leaves the loop early.
    std::unique_ptr<git_remote, decltype(&git_remote_free)> guard(remote, git_remote_free);
    RemoteCredentials creds(BasicCredentials{GitServers::kUser, GitServers::kPassword}, "");
    git_remote_callbacks cb = GIT_REMOTE_CALLBACKS_INIT;
    creds.fill(cb);
    ASSERT_EQ(git_remote_connect(remote, GIT_DIRECTION_PUSH, &cb, nullptr, nullptr), 0) << git_error_last()->message;
    const git_remote_head** heads = nullptr;
    size_t count = 0;
    ASSERT_EQ(git_remote_ls(&heads, &count, remote), 0);
    // The array from git_remote_ls belongs to the remote, so the hashes are copied out. They tell
    // sendPack what the server already has.
    std::vector<Hash> listed;
    for (size_t i = 0; i < count; ++i) listed.push_back(fromOid(heads[i]->oid));
    std::string now = testing::refAt(store, bookRef());
    // This has to come after the listing: the connection still believes the ref is at h2, and the
    // move shows only once the server handles the send.
    if (c.moveMeanwhile) now = theirsOnServer();

    // There are three outcomes to tell apart. An empty optional means the client did not take the
    // push, an error inside it means the push failed, and a ref the server refused is neither: the
    // call succeeds and names the ref in rejected.
    auto sent = sendPack(*repo, remote, {{bookRef(), c.target, c.expected, false}}, listed);
    ASSERT_TRUE(sent.has_value()) << "left to the git library";
    ASSERT_TRUE(*sent) << sent->error().message();
    EXPECT_EQ((*sent)->rejected.size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_EQ(testing::refAt(store, bookRef()), now) << "the moved ref was overwritten";
      EXPECT_TRUE((*sent)->rejected[0].starts_with(bookRef() + ": ")) << (*sent)->rejected[0];
    } else {
      EXPECT_EQ(testing::refAt(store, bookRef()), c.target.hex());
    }
    EXPECT_EQ(runCommand("git --git-dir=" + store + " fsck --full --strict --no-dangling && echo ok"), "ok\n");
    git_remote_disconnect(remote);
  }
 }
}

// The refs pushed one by one (the catalogue, a rewrite carried to the
// server) keep the checks of the library's push: a lease against the listed
// value, and no unforced push onto history this library lacks.
TEST_F(SendPack, APushOfRefsKeepsItsLeaseAndFastForwardChecks) {
  for (bool ssh : {false, true}) {
    SCOPED_TRACE(ssh ? "ssh" : "http");
    const std::string repoName = ssh ? "sp-refs-ssh.git" : "sp-refs-http.git";
    const std::string store = serverRepo(repoName);
    const std::string server = ssh ? "refs-ssh" : "refs-http";
    ASSERT_TRUE(ssh ? save(false, server, servers_->sshURL(repoName))
                    : save(false, server, servers_->httpURL(repoName), GitServers::kPassword, GitServers::kUser));
    lib.write("book/ch.md", ssh ? "Один по ssh.\n" : "Один.\n");
    const std::string first = version("book");
    lib.write("book/ch.md", ssh ? "Два по ssh.\n" : "Два.\n");
    const std::string second = version("book");
    const std::string ref = std::string(kBranchRefPrefix) + *refName("book");
    const std::string dst = "refs/heads/rewritten";
    auto info = svc->remoteInfo(server, *svc->Repository());
    ASSERT_TRUE(info);
    // The spec reads source:destination, with a leading plus to force it. A lease is the value the
    // destination must have on the server: an empty Hash asks that it not exist, and nullopt asks
    // for no such check.
    auto push = [&](const std::string& spec, std::optional<Hash> lease) {
      return pushRefs(Context::background(), *svc->Repository(), *info, svc->remoteAuth(server, *info),
                      {PushSpec{spec, lease}});
    };
    const Hash h1 = *Hash::fromHex(first);
    // The book's branch has already moved on to the second version, so the first needs a ref of
    // its own to serve as the source of a spec.
    git(lib.git(), "update-ref refs/quorvel-test/first " + first);

    ASSERT_TRUE(push("refs/quorvel-test/first:" + dst, Hash{})) << "into the empty repository";
    EXPECT_EQ(testing::refAt(store, dst), first);
    ASSERT_TRUE(push(ref + ":" + dst, std::nullopt)) << "a fast-forward";
    EXPECT_EQ(testing::refAt(store, dst), second);

    // The order matters, since the destination starts at the second version. The first row claims
    // h1 and is refused although forced; the second would rewind without force and is refused too;
    // both leave the ref alone. The third names the true value, so its rewind to the first version
    // goes through.
    struct Case {
      const char* name;
      std::string spec;
      std::optional<Hash> lease;
      bool ok;
      std::vector<const ErrorKind*> kinds;
      std::string after;
    } cases[] = {
        {"a broken lease", "+refs/quorvel-test/first:" + dst, h1, false, {&kNewerElsewhere}, second},
        {"not forced onto newer history", "refs/quorvel-test/first:" + dst, std::nullopt, false,
         {&kNonFastForward, &kNewerElsewhere}, second},
        {"forced with a lease that holds", "+refs/quorvel-test/first:" + dst, *Hash::fromHex(second), true, {}, first},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto st = push(c.spec, c.lease);
      EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().message());
      // One error may answer to several kinds, and each kind listed has to match. The row that
      // succeeds lists none.
      for (const auto* k : c.kinds) EXPECT_TRUE(!st && is(st.error(), *k)) << k->text;
      EXPECT_EQ(testing::refAt(store, dst), c.after);
    }
    EXPECT_EQ(runCommand("git --git-dir=" + store + " fsck --full --strict --no-dangling && echo ok"), "ok\n");
  }
}

// The process's resident memory in KB: "VmRSS" now, "VmHWM" at its peak
// since resetPeak().
long statusKB(const std::string& key) {
  // The lines look like "VmRSS:    1234 kB". atol skips the blanks after the colon and stops at
  // the unit. A key that is not found, or a system without this file, gives -1.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}
// Writing 5 here makes Linux lower the recorded peak to the current resident size. A failed write
// goes unreported and leaves the older, higher peak, which can only make the measured growth
// larger.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A book with a large file (a video) is pushed while its pack is being
// written: the push holds a piece of it at a time, never the whole.
TEST_F(SendPack, APushOfALargeFileHoldsOnlyAPieceOfItsPack) {
  constexpr int kFileMB = 32;
  // 16 << 10 is 16384 KB, or 16 MB: half the size of the file, so a push that held the whole pack
  // would go over it.
  constexpr long kBudgetKB = 16 << 10;
  struct Case {
    const char* name;
    bool ssh;
    bool packedLocally;  // the file sits in a library pack that is sent as it is
  } cases[] = {
      {"over http, as the version stored it", false, false},
      {"over http, the library's pack", false, true},
      {"over ssh, as the version stored it", true, false},
      {"over ssh, the library's pack", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::OtherLibrary o;
    const std::string name = "sp-large-" + std::to_string(n++) + ".git";
    const std::string store = serverRepo(name);
    ASSERT_TRUE(c.ssh ? o.svc->saveRemote(false, RemoteSpec{"web", servers_->sshURL(name), "", "", "", false})
                      : o.svc->saveRemote(false, RemoteSpec{"web", servers_->httpURL(name), GitServers::kUser,
                                                            GitServers::kPassword, "", false}));
    o.lib.write("book/ch.md", "Глава.\n");
    // Random bytes do not compress, so the pack is about as large as the file and its size on the
    // wire is really 32 MB.
    runCommand("head -c " + std::to_string(kFileMB) + "M /dev/urandom > " + o.lib.path("book/video.bin"));
    const std::string head = versionIn(o.lib, *o.svc, "book");
    if (c.packedLocally) runCommand("git --git-dir=" + o.lib.git() + " repack -adq");

    // The reset follows the versioning and the repack, whose own memory use is not what is
    // measured, and precedes the reading of the starting size.
    resetPeak();
    const long before = statusKB("VmRSS");
    auto [r, st] = o.svc->pushPaths(Context::background(), "web", {"book"}, false);
    const long grew = statusKB("VmHWM") - before;
    ASSERT_TRUE(st) << st.error().message();
    // Without the status file both readings would be -1, the growth would come out as 0 and the
    // budget check would pass having measured nothing.
    ASSERT_GT(before, 0) << "no /proc/self/status";
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine: there the peak
    // measures the sanitizer, not the push.
    EXPECT_LT(grew, kBudgetKB) << "the push of a " << kFileMB << " MB file raised the peak by " << grew / 1024 << " MB";
#endif
    EXPECT_EQ(testing::refAt(store, bookRef()), head);
    EXPECT_EQ(runCommand("git --git-dir=" + store + " fsck --full --strict --no-dangling && echo ok"), "ok\n");
  }
}

// A server that lists without a password and asks for one only when the
// push is posted: a push small enough to be held is sent again with it; a
// larger one, which can be sent only once, settles it before sending.
TEST_F(SendPack, APasswordAskedForOnlyByThePostIsGivenBeforeTheSend) {
  // The sizes fall on either side of the point where a push stops being held: 20 KB, and 3 << 10 =
  // 3072 KB, or 3 MB. The content is random so that compression cannot pull the larger one below
  // that point.
  struct Case {
    const char* name;
    int fileKB;
  } cases[] = {
      {"a push that is held and sent again", 20},
      {"a push sent while it is written", 3 << 10},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::OtherLibrary o;
    const std::string name = "sp-open-" + std::to_string(n++) + ".git";
    const std::string store = serverRepo(name);
    ASSERT_TRUE(o.svc->saveRemote(
        false, RemoteSpec{"open", servers_->openHttpURL(name), GitServers::kUser, GitServers::kPassword, "", false}));
    o.lib.write("book/ch.md", "Глава.\n");
    runCommand("head -c " + std::to_string(c.fileKB) + "K /dev/urandom > " + o.lib.path("book/scan.bin"));
    const std::string head = versionIn(o.lib, *o.svc, "book");
    auto [r, st] = o.svc->pushPaths(Context::background(), "open", {"book"}, false);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(testing::refAt(store, bookRef()), head);
  }
}

TEST(SendPackProtocol, ReadsTheListingAndTheReport) {
  // An all-zero id stands where a repository without refs has no hash to list; its line exists to
  // carry the capabilities.
  const std::string zero(40, '0'), one(40, '1');
  // Capabilities follow a NUL on the first ref line, which is added as a one-character string
  // because a NUL inside a literal would end it. nullopt means the data could not be read as such
  // a listing. In the last row 00ff announces 255 bytes, but just the 40 of the hash follow.
  struct Listing {
    const char* name;
    std::string data;
    std::optional<std::vector<std::string>> caps;
  } listings[] = {
      {"a repository with refs",
       pktLine("# service=git-receive-pack\n") + "0000" + pktLine(one + " refs/heads/main" + std::string(1, '\0') +
                                                         "report-status delete-refs ofs-delta\n") +
           pktLine(one + " refs/heads/x\n") + "0000",
       std::vector<std::string>{"report-status", "delete-refs", "ofs-delta"}},
      {"an empty repository",
       pktLine("# service=git-receive-pack\n") + "0000" + pktLine(zero + " capabilities^{}" + std::string(1, '\0') +
                                                         "report-status\n") + "0000",
       std::vector<std::string>{"report-status"}},
      {"protocol version 2", pktLine("version 2\n") + pktLine("agent=git/2\n") + "0000", std::nullopt},
      {"cut short", pktLine("# service=git-receive-pack\n") + "0000" + "00ff" + one, std::nullopt},
  };
  for (const auto& l : listings) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(receivePackCapabilities(l.data), l.caps);
  }

  // A refused ref does not spoil the report: ok stays true and the ref is listed with its reason.
  // The report as a whole fails when the unpack line is not ok or the closing 0000 is absent,
  // since a cut-off report cannot be told from one that left a ref out.
  struct Report {
    const char* name;
    std::string data;
    bool ok;
    std::vector<std::string> rejected;
  } reports[] = {
      {"all taken", pktLine("unpack ok\n") + pktLine("ok refs/heads/a\n") + pktLine("ok refs/heads/b\n") + "0000", true, {}},
      {"one refused", pktLine("unpack ok\n") + pktLine("ok refs/heads/a\n") + pktLine("ng refs/heads/b fetch first\n") + "0000",
       true, {"refs/heads/b: fetch first"}},
      {"one without an answer", pktLine("unpack ok\n") + pktLine("ok refs/heads/a\n") + "0000", true,
       {"refs/heads/b: the server did not answer for it"}},
      {"the pack was not taken", pktLine("unpack index-pack abnormal exit\n") + "0000", false, {}},
      {"cut short", pktLine("unpack ok\n") + pktLine("ok refs/heads/a\n"), false, {}},
  };
  for (const auto& r : reports) {
    SCOPED_TRACE(r.name);
    // Both refs are passed as the ones that were sent, which is how a ref the server says nothing
    // about can be noticed and counted as rejected.
    auto got = readReportStatus(r.data, {"refs/heads/a", "refs/heads/b"});
    ASSERT_EQ(got.has_value(), r.ok);
    if (got) EXPECT_EQ(got->rejected, r.rejected);
  }
}

}  // namespace
}  // namespace quorvel::versions
