#include "internal/versions/store/pins.h"

#include <gtest/gtest.h>

#include "internal/versions/errors.h"
#include "tests/internal/versions/records_fixture.h"

namespace quorvel::versions {
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Pins, PinUnpinAndWords) {
  testing::RecordsStore st;
  Hash a = st.commit(st.tree({{"x", "1"}}), {}, "a\n", 100);
  Hash b = st.commit(st.tree({{"x", "2"}}), {a}, "b\n", 101);

  // A zero delta: the member holds only the pin and goes with it.
  ASSERT_TRUE(st.svc->SetPinned(a.hex(), true));
  EXPECT_EQ(st.lib.read(".git/quorvel-meta.json"), R"({"meta":{")" + a.hex() + R"(":{"pinned":true}}})");
  ASSERT_TRUE(st.svc->SetPinned(a.hex(), false));
  EXPECT_EQ(st.lib.read(".git/quorvel-meta.json"), R"({"meta":{}})");

  // A delta stays when the pin goes; the pin keeps the delta.
  ASSERT_TRUE(st.svc->SetWords(b.hex(), -12));
  ASSERT_TRUE(st.svc->SetPinned(b.hex(), true));
  EXPECT_EQ(st.lib.read(".git/quorvel-meta.json"), R"({"meta":{")" + b.hex() + R"(":{"pinned":true,"words":-12}}})");
  ASSERT_TRUE(st.svc->SetPinned(b.hex(), false));
  EXPECT_EQ(st.svc->metaSnapshot().at(b.hex()).words, -12);
  EXPECT_FALSE(st.svc->metaSnapshot().at(b.hex()).pinned);

  // SetWords ignores a malformed hash and removes an empty member.
  ASSERT_TRUE(st.svc->SetWords("xyz", 5));
  ASSERT_TRUE(st.svc->SetWords(b.hex(), 0));
  EXPECT_TRUE(st.svc->metaSnapshot().empty());
}

TEST(Pins, UpperCaseInputStillProtects) {
  testing::RecordsStore st;
  Hash a = st.commit(st.tree({{"x", "1"}}), {}, "a\n", 100);
  ASSERT_TRUE(st.svc->SetWords(a.hex(), 7));
  ASSERT_TRUE(st.svc->SetPinned(upper(a.hex()), true));
  auto pinned = st.svc->pinnedSnapshot();
  EXPECT_EQ(pinned, HashSet{a.hex()});  // the lower-case hash every other reader compares
  EXPECT_EQ(st.svc->metaSnapshot().at(a.hex()).words, 7);
  ASSERT_TRUE(st.svc->SetPinned(upper(a.hex()), false));
  EXPECT_TRUE(st.svc->pinnedSnapshot().empty());
}

TEST(Pins, Refusals) {
  testing::RecordsStore st;
  Hash a = st.commit(st.tree({{"x", "1"}}), {}, "a\n", 100);
  Hash tree = st.tree({{"y", "1"}});
  for (std::string bad : {a.hex().substr(1), std::string(40, 'a'), tree.hex()}) {
    auto r = st.svc->SetPinned(bad, true);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(is(r.error(), kNoVersionsYet));
    EXPECT_EQ(r.error().message(), "this path has no versions yet: \"" + bad + "\"");
  }
  EXPECT_FALSE(st.lib.exists(".git/quorvel-meta.json"));

  // A library without a store, and a closed service.
  testing::TempLibrary bare;
  auto s = Service::Open(bare.root());
  ASSERT_TRUE(s);
  auto r = (*s)->SetPinned(a.hex(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this path has no versions yet");
  ASSERT_TRUE((*s)->Close());
  EXPECT_TRUE(is((*s)->SetPinned(a.hex(), true).error(), kServiceClosed));
}

TEST(Pins, RemapAndDrop) {
  testing::RecordsStore st;
  auto h = [](char c) { return std::string(40, c); };
  // Three rewritten, two removed, one untouched, one member that is no hash.
  st.lib.write(".git/quorvel-meta.json",
               R"({"meta":{")" + h('1') + R"(":{"pinned":true},")" + h('2') + R"(":{"words":3},")" + upper(h('a')) +
                   R"(":{"pinned":true,"words":-1},")" + h('4') + R"(":{"pinned":true},")" + h('5') +
                   R"(":{"words":9},")" + h('6') + R"(":{"words":1},"not-a-hash":{"pinned":true}}})");
  ASSERT_TRUE(st.svc->remapAndDropMeta({{h('1'), h('b')}, {h('2'), h('c')}, {h('a'), h('d')}}, {h('4'), h('5')}));
  auto meta = st.svc->metaSnapshot();
  std::map<std::string, std::pair<bool, int64_t>> got;
  for (const auto& [k, m] : meta) got[k] = {m.pinned, m.words};
  std::map<std::string, std::pair<bool, int64_t>> want{{h('b'), {true, 0}},  {h('c'), {false, 3}},
                                                       {h('d'), {true, -1}}, {h('6'), {false, 1}},
                                                       {"not-a-hash", {true, 0}}};
  EXPECT_EQ(got, want);

  // Nothing to do: the file is not touched (a damaged one stays damaged).
  st.lib.write(".git/quorvel-meta.json", "{broken");
  ASSERT_TRUE(st.svc->remapAndDropMeta({}, {}));
  EXPECT_EQ(st.lib.read(".git/quorvel-meta.json"), "{broken");
  EXPECT_TRUE(st.svc->metaSnapshot().empty());  // a damaged file reads as empty
}

}  // namespace
}  // namespace quorvel::versions
