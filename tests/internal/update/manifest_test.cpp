/*
 * Feeds documents to ParseManifest, addresses to validHTTPURL and signatures to verifyWith, and
 * checks what is accepted and how the rest is refused. Manifests that decode but break a rule are
 * compared by their whole error text, while undecodable ones are compared by prefix only. The
 * signature test works on raw bytes and never parses the manifest it signs.
 */
#include "internal/update/manifest.h"

#include <gtest/gtest.h>

#include "internal/update/errors.h"
#include "internal/update/signature.h"
#include "internal/update/url.h"
#include "tests/internal/update/channel.h"
#include "update_release_key.h"

namespace quorvel::update {
namespace {

// Builds a manifest with one file entry, so a row can break a single field. The values are pasted
// in unescaped and must not contain quotes or backslashes. Size goes in without quotes: "0"
// becomes the JSON number 0, not a string.
std::string withRef(const std::string& key, const std::string& url, const std::string& sha, const std::string& size) {
  return R"({"version":"2.3","files":{")" + key + R"(":{"url":")" + url + R"(","sha256":")" + sha +
         R"(","size":)" + size + "}}}";
}

// Keys match whatever their case, as Version, PAGE and URL show, and an unknown key such as extra
// is no error.
TEST(Manifest, Accepts) {
  auto m = ParseManifest(R"({"schema":1,"Version":"2.3","PAGE":"https://example.test/2.3","released":"2026-12-01",
      "notes":"n","moved_to":"","extra":{"ignored":[1,2]},
      "files":{"windows_amd64":{"URL":"https://example.test/a.zip","sha256":")" +
                         std::string(64, 'F') + R"(","size":209715200}}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Schema, 1);
  EXPECT_EQ(m->Version, "2.3");
  EXPECT_EQ(m->Page, "https://example.test/2.3");
  // This is exactly the ceiling, 200 * 1024 * 1024 bytes, so the limit is inclusive; one byte more
  // is refused in the next test.
  EXPECT_EQ(m->Files.at("windows_amd64").Size, 209715200);
  // The digest keeps the case it was written in, so whoever compares it later must ignore case.
  EXPECT_EQ(m->Files.at("windows_amd64").SHA256, std::string(64, 'F'));

  auto bare = ParseManifest(R"({"version":"2.3"})");
  ASSERT_TRUE(bare) << bare.error().message();
  // A manifest without a schema reads as 0 and is accepted, just like schema 1.
  EXPECT_EQ(bare->Schema, 0);
  EXPECT_TRUE(bare->Files.empty());
}

// The size, digest and address rows each spoil one field and leave the others valid, so the
// expected text does not depend on which field is checked first. The digest ending in "g" has the
// full 64 characters, which lets it pass the length check and reach the hex check.
TEST(Manifest, Refuses) {
  struct Case {
    std::string doc;
    std::string text;
  } cases[] = {
      {R"({"schema":2})", "update: unsupported manifest schema: 2"},
      {withRef("windows_amd64", "https://h/a.zip", testing::kAnyDigest, "0"),
       R"(update: manifest: files["windows_amd64"]: size 0: must be positive)"},
      {withRef("windows_amd64", "https://h/a.zip", testing::kAnyDigest, "209715201"),
       R"(update: manifest: files["windows_amd64"]: size 209715201: exceeds the 209715200-byte ceiling)"},
      {withRef("windows_amd64", "https://h/a.zip", std::string(63, 'a'), "5"),
       R"(update: manifest: files["windows_amd64"]: sha256 ")" + std::string(63, 'a') +
           R"(": want exactly 64 hex characters)"},
      {withRef("windows_amd64", "https://h/a.zip", std::string(63, 'a') + "g", "5"),
       R"(update: manifest: files["windows_amd64"]: sha256 ")" + std::string(63, 'a') + R"(g": not hex)"},
      {withRef("windows_amd64", "", testing::kAnyDigest, "5"), R"(update: manifest: files["windows_amd64"]: url is empty)"},
      {withRef("windows_amd64", "ftp://h/a.zip", testing::kAnyDigest, "5"),
       R"(update: manifest: files["windows_amd64"]: url "ftp://h/a.zip": scheme must be http or https)"},
      {withRef("windows_amd64", "/downloads/a.zip", testing::kAnyDigest, "5"),
       R"(update: manifest: files["windows_amd64"]: url "/downloads/a.zip": scheme must be http or https)"},
      {withRef("windows_amd64", "https:///a.zip", testing::kAnyDigest, "5"),
       R"(update: manifest: files["windows_amd64"]: url "https:///a.zip": host is empty)"},
      {withRef("windows_amd64", "://h/a.zip", testing::kAnyDigest, "5"),
       R"(update: manifest: files["windows_amd64"]: url "://h/a.zip": parse "://h/a.zip": missing protocol scheme)"},
      // Entries are validated in key order, whatever their order in the text.
      {R"({"files":{"windows_amd64":{"url":"https://h/a","sha256":")" + testing::kAnyDigest +
           R"(","size":0},"linux_amd64":{"url":"ftp://h/b","sha256":")" + testing::kAnyDigest + R"(","size":5}}})",
       R"(update: manifest: files["linux_amd64"]: url "ftp://h/b": scheme must be http or https)"},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.doc);
    ASSERT_FALSE(m) << c.doc;
    EXPECT_EQ(m.error().message(), c.text);
  }
  // The error also carries a kind of its own, so a caller can tell a newer schema from a malformed
  // manifest without matching text.
  EXPECT_TRUE(is(ParseManifest(R"({"schema":2})").error(), kUnsupportedSchema));

  // Broken JSON, a wrong outermost type and wrongly typed fields all fail while decoding, hence
  // the "parse manifest" prefix. A fractional schema and a quoted size are not converted.
  for (std::string bad : {"not json", "[1]", R"({"version":2})", R"({"schema":1.5})", R"({"files":[]})",
                          R"({"files":{"windows_amd64":{"size":"5"}}})"}) {
    auto m = ParseManifest(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_TRUE(m.error().message().starts_with("update: parse manifest: ")) << m.error().message();
  }
}

// The scheme matches in any case and a query is allowed, but a host is required, a port must be
// numeric, and a raw line feed or a malformed percent escape spoils the address.
TEST(Manifest, ChannelAddresses) {
  struct Case {
    const char* url;
    bool valid;
  } cases[] = {
      {"https://updates.example/qvl/downloads/latest.json", true},
      {"HTTP://127.0.0.1:8080/latest.json?x=1", true},
      {"", false},
      {"ftp://h/latest.json", false},
      {"https://", false},
      {"latest.json", false},
      {"https://h:port/latest.json", false},
      {"https://h/a\nb", false},
      {"https://h/%zz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHTTPURL(c.url), c.valid) << c.url;
}

TEST(Signature, VerifiesExactBytesUnderTheTrustedKey) {
  const std::string manifest = R"({"version":"2.3"})";
  const std::string sig = testing::signWithTestKey(manifest);
  // The rows below count on this length: one added line feed makes 65 bytes.
  ASSERT_EQ(sig.size(), 64u);
  const std::string key = testing::testPublicKey();
  // The unaltered triple must pass first, otherwise the refusals below would prove nothing.
  EXPECT_TRUE(verifyWith(key, manifest, sig));

  // Wrong lengths are reported with their own text, and nothing is trimmed, so a signature file
  // with a trailing line feed is refused. The rows with correct lengths get as far as the
  // verification itself.
  struct Case {
    std::string key, manifest, sig, text;
  } cases[] = {
      {key, manifest, sig + "\n", "update: signature is 65 bytes, want 64"},
      {key, manifest, "", "update: signature is 0 bytes, want 64"},
      {key.substr(1), manifest, sig, "update: public key is 31 bytes, want 32"},
      {key, manifest + " ", sig, "update: signature verification failed"},
      {key, manifest, testing::signWithTestKey(R"({"version":"2.4"})"), "update: signature verification failed"},
      // The shipping program's key does not accept what the test key signed.
      {keyFromHex(QUORVEL_RELEASE_PUBLIC_KEY_HEX), manifest, sig, "update: signature verification failed"},
  };
  for (const auto& c : cases) {
    auto st = verifyWith(c.key, c.manifest, c.sig);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.text);
  }
}

}  // namespace
}  // namespace quorvel::update
