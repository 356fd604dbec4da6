/*
 * Downloads archives from servers the tests start themselves and checks the result, the error text
 * and what stays in the target folder. Paths and their behaviour are registered on the fake
 * channel first, then fetched through its URL with a declared size and digest that may disagree
 * with the bytes served. A refused, stalled, late or cancelled download must leave no file behind,
 * so the folder is listed after the failures. The last test runs an openssl process in place of
 * the fake channel, because it needs a real TLS handshake.
 */
#include "internal/update/download.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "internal/update/errors.h"
#include "internal/update/fetch.h"
#include "tests/internal/update/channel.h"

namespace quorvel::update {
namespace {

using Mode = testing::FakeChannel::Mode;
using std::chrono::milliseconds;

// Byte i is (i * 31 + 7) mod 256, so the content starts 7, 38, 69 and repeats after 256 bytes.
// Equal n gives equal bytes, which keeps digests the same from run to run.
std::string archiveBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return out;
}

// GoogleTest builds a new fixture for each TEST_F, so registered paths, request counts and folder
// contents do not carry over between tests.
class DownloadTest : public ::testing::Test {
 protected:
  testing::FakeChannel channel;
  quorvel::testing::TempDir dir;

  // A folder that cannot be listed yields one made-up name instead of an empty list, so a check
  // for "no leftovers" fails rather than passing by accident.
  std::vector<std::string> leftovers() {
    auto names = sortedDirNames(dir.path());
    return names ? *names : std::vector<std::string>{"<unreadable>"};
  }
  // Size and digest are what the caller declares, not what the channel serves, so a test can make
  // the two disagree. The fixed "2.2" at the end is the version expected in the user agent.
  Result<std::string> fetch(const Context& ctx, const std::string& path, const std::string& digest, int64_t size,
                            milliseconds stall = milliseconds(0), milliseconds deadline = milliseconds(0),
                            const Progress& progress = {}) {
    return FetchArchive(ctx, channel.url(path), digest, size, dir.path(), stall, deadline, progress, "2.2");
  }
};

TEST_F(DownloadTest, TakesExactlyTheDeclaredArchive) {
  const std::string bytes = archiveBytes(300000);
  channel.archive("/a.zip", bytes);
  channel.redirect("/moved.zip", "/a.zip");
  std::string upper = testing::sha256Hex(bytes);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::pair<int64_t, int64_t>> seen;
  // Through a redirect, with the digest written in capitals.
  auto path = fetch(Context::background(), "/moved.zip", upper, static_cast<int64_t>(bytes.size()), {}, {},
                    [&](int64_t got, int64_t total) { seen.emplace_back(got, total); });
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(quorvel::testing::readText(*path), bytes);
  // The returned file still has its temporary name and lies directly in the target folder, so code
  // using FetchArchive must not expect a final archive name.
  EXPECT_TRUE(std::filesystem::path(*path).filename().string().starts_with(".tmp-"));
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), std::filesystem::path(dir.path()));
  ASSERT_FALSE(seen.empty());
  // Only the last report is pinned: received and total must both be 300000. How many reports come
  // before it depends on how the bytes arrive.
  EXPECT_EQ(seen.back(), std::make_pair(int64_t(300000), int64_t(300000)));
  EXPECT_EQ(channel.lastUserAgent(), "quorvel.editor/2.2");
}

TEST_F(DownloadTest, RefusesAndKeepsNothing) {
  const std::string bytes = archiveBytes(1000);
  const std::string digest = testing::sha256Hex(bytes);
  std::string changed = bytes;
  // Flipping the lowest bit turns byte 500 from 0x93 into 0x92 while the length stays 1000, so the
  // size check passes and only the digest can reveal the change.
  changed[500] ^= 1;
  channel.archive("/over.zip", bytes + "x");
  channel.archive("/short.zip", bytes, Mode::Truncate, 600);
  channel.archive("/changed.zip", changed);
  channel.redirect("/elsewhere.zip", "ftp://127.0.0.1/a.zip");
  const std::string base = channel.url("");
  struct Case {
    std::string name, path, digest;
    int64_t size;
    std::string error;  // {} stands for the archive's address
    // False marks rows whose reference must be refused before any request goes out. It comes last
    // with a default, so the other rows can omit it.
    bool sent = true;
  } cases[] = {
      {"size 0", "/none.zip", digest, 0,
       "update: download: invalid archive reference: size 0: must be positive", false},
      {"empty digest", "/none.zip", "", 1000,
       R"(update: download: invalid archive reference: sha256 "": want exactly 64 hex characters)", false},
      {"over-sending", "/over.zip", digest, 1000, "update: download {}: server sent more than the declared 1000 bytes"},
      {"closed early", "/short.zip", digest, 1000, "update: download {}: received 600 bytes, want 1000"},
      {"one byte changed", "/changed.zip", digest, 1000,
       "update: download {}: sha256 " + testing::sha256Hex(changed) + ", want " + digest},
      {"missing", "/none.zip", digest, 1000, "update: download {}: server returned 404 Not Found"},
  };
  for (const auto& c : cases) {
    // Several rows share /none.zip, so the count is taken as a difference around each fetch. A
    // difference of exactly 1 also rules out a silent retry.
    const int before = channel.count(c.path);
    auto got = fetch(Context::background(), c.path, c.digest, c.size);
    ASSERT_FALSE(got) << c.name;
    std::string want = c.error;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, channel.url(c.path));
    EXPECT_EQ(got.error().message(), want) << c.name;
    EXPECT_EQ(channel.count(c.path) - before, c.sent ? 1 : 0) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }

  // An ftp address in the reference, or a redirect to one, is never opened.
  auto ftp = FetchArchive(Context::background(), "ftp://127.0.0.1/a.zip", digest, 1000, dir.path(), {}, {}, {}, "2.2");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(),
            R"(update: download: invalid archive reference: url "ftp://127.0.0.1/a.zip": scheme must be http or https)");
  auto redirected = fetch(Context::background(), "/elsewhere.zip", digest, 1000);
  ASSERT_FALSE(redirected);
  // The message must name the address that was asked for, not the redirect's target. The reason
  // after it is left open.
  EXPECT_TRUE(redirected.error().message().starts_with("update: download " + channel.url("/elsewhere.zip") + ": "))
      << redirected.error().message();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, StallsDeadlineAndCancel) {
  const std::string bytes = archiveBytes(4000);
  const std::string digest = testing::sha256Hex(bytes);
  channel.archive("/stall-body.zip", bytes, Mode::StallBody, 1500);
  channel.archive("/stall-head.zip", bytes, Mode::StallHead);
  channel.archive("/trickle.zip", bytes, Mode::Trickle, 20);

  // No data for the stall limit, in the body or before the reply.
  for (const char* path : {"/stall-body.zip", "/stall-head.zip"}) {
    // The stall limit of 300 ms lies far below the 20 s deadline, so only the stall can end these
    // downloads. The trickle case below swaps the proportions, 5 s against 400 ms, to single out
    // the deadline.
    auto got = fetch(Context::background(), path, digest, 4000, milliseconds(300), milliseconds(20000));
    ASSERT_FALSE(got) << path;
    // The error must still be recognisable as kStalled beneath the added address, so callers can
    // tell causes apart without reading text.
    EXPECT_TRUE(is(got.error(), kStalled)) << got.error().message();
    EXPECT_EQ(got.error().message(),
              "update: download " + channel.url(path) + ": update: download stalled: no data for 300ms");
    EXPECT_TRUE(leftovers().empty()) << path;
  }

  // Data keeps coming, but the whole download outlives its deadline.
  auto late = fetch(Context::background(), "/trickle.zip", digest, 4000, milliseconds(5000), milliseconds(400));
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), kDeadlineExceeded)) << late.error().message();
  EXPECT_EQ(late.error().message(), "update: download " + channel.url("/trickle.zip") +
                                        ": overall deadline 400ms exceeded: context deadline exceeded");
  EXPECT_TRUE(leftovers().empty());

  // The caller cancels while bytes are arriving.
  Context caller = Context::background().withCancel();
  auto cancelled = fetch(caller, "/trickle.zip", digest, 4000, milliseconds(5000), milliseconds(20000),
                         [&](int64_t got, int64_t) {
                           // Cancelling from the progress callback ties the moment to received
                           // bytes rather than to a timer. The test uses >= because a report may
                           // jump past 10.
                           if (got >= 10) caller.cancel();
                         });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is(cancelled.error(), kCanceled)) << cancelled.error().message();
  EXPECT_EQ(cancelled.error().message(), "update: download " + channel.url("/trickle.zip") + ": context canceled");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace quorvel::update

namespace quorvel::update {
namespace {

// A TLS server on 127.0.0.1 whose certificate no system root signed: both the
// manifest fetch and the archive download refuse it.
TEST(Transport, ServerCertificateMustVerify) {
  quorvel::testing::TempDir dir;
  // Makes a self-signed certificate valid for one day. The key is left unencrypted by -nodes, so
  // the server can start without asking for a passphrase.
  auto made = quorvel::testing::runProcess(
      {{"/usr/bin/openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
        "-keyout", dir / "key.pem", "-out", dir / "cert.pem"},
       {},
       {},
       dir.path()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const int port = quorvel::testing::freePort();
  quorvel::testing::Child server({{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                   "-cert", dir / "cert.pem", "-key", dir / "key.pem", "-www", "-quiet"},
                                  {},
                                  {},
                                  dir.path()});
  // Without this wait a fetch could fail because nothing listens yet, and that error would say
  // nothing about certificates.
  ASSERT_TRUE(quorvel::testing::waitForPort(port, quorvel::testing::kStartLimit));
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  auto manifest = getBody(Context::background(), base + "/latest.json", kManifestLimit, "2.2");
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().message().starts_with("update: get " + base + "/latest.json: "))
      << manifest.error().message();
  // Finding this word shows that verification caused the failure and not, say, a refused
  // connection.
  EXPECT_NE(manifest.error().message().find("certificate"), std::string::npos) << manifest.error().message();

  // The digest and the size of 10 are well formed, so the reference is accepted and the failure
  // comes from the connection itself.
  auto archive = FetchArchive(Context::background(), base + "/a.zip", testing::kAnyDigest, 10, dir.path(), {}, {}, {},
                              "2.2");
  ASSERT_FALSE(archive);
  EXPECT_TRUE(archive.error().message().starts_with("update: download " + base + "/a.zip: "))
      << archive.error().message();
  EXPECT_NE(archive.error().message().find("certificate"), std::string::npos) << archive.error().message();
  auto names = sortedDirNames(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u);  // the key and the certificate only
}

}  // namespace
}  // namespace quorvel::update
