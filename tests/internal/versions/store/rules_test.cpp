/*
 * Checks the exclusion rules of a watched folder as plain values, with no library on disk. Two
 * tables drive path matching and validation, one row per case. The later tests cover combining two
 * rule sets, adding exclusions for companion directories, and the JSON form, which is written,
 * parsed and compared with the starting value.
 */
#include "internal/versions/store/rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/versions/errors.h"

namespace quorvel::versions {
namespace {

TEST(Rules, CoversTable) {
  struct Case {
    Rules rules;
    const char* path;
    bool excluded;
  };
  // The braces fill Path, Exclude, MediaImages, MediaVideo and PreCarve in that order. images and
  // legacy differ only in the last, which is why Book/.ch1.html/pic.png is kept by the first and
  // excluded by the second.
  Rules notes{"Book", {"Notes"}};
  Rules deep{"Book", {"a/b"}};
  Rules rootless{"", {"Notes", "x/y"}};
  Rules images{"Book", {}, true, false};
  Rules legacy{"Book", {}, true, false, true};
  Rules video{"Book", {}, false, true};
  Rules slashed{"/Book/", {"Notes"}};
  // Exclusions match whole path segments below Path: Notes covers Notes/ch1.html but not
  // Notes2/ch1.html, and a/b does not cover its parent a. The companion directory spares images
  // only; a video in it is excluded even without PreCarve.
  const Case cases[] = {
      {notes, "Book/Notes", true},
      {notes, "Book/Notes/ch1.html", true},
      {notes, "Book/Notes2/ch1.html", false},
      {notes, "Book/notes/ch1.html", false},  // case-sensitive
      {notes, "Book", false},                 // the root itself never
      {notes, "Other/Notes", false},
      {notes, "", false},
      {slashed, "Book/Notes/a", true},
      {deep, "Book/a/b/c", true},
      {deep, "Book/a", false},
      {rootless, "Notes", true},
      {rootless, "Notes/a", true},
      {rootless, "x/y/z", true},
      {rootless, "x", false},
      {images, "Book/pic.PNG", true},
      {images, "Book/art/cover.jpeg", true},
      {images, "Book/.ch1.html/pic.png", false},  // companion directory
      {images, "Book/.quorvel-x/pic.png", true},  // store names are not hidden
      {images, "Book/photo.tif", false},
      {images, "Book/README", false},
      {images, "Book/clip.mp4", false},
      {legacy, "Book/.ch1.html/pic.png", true},
      {video, "Book/.ch1.html/clip.MP4", true},
      {video, "Book/clip.mp4.txt", false},
      {video, "Book/clip.m4v", true},
      {video, "Book/noext", false},
      {video, "Book/clip.m\xE2\x84\xAAv", true},  // the Kelvin sign lower-cases to k
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rules.IsExcluded(c.path), c.excluded) << c.rules.Path << " " << c.path;
  }
}

TEST(Rules, ValidateTable) {
  struct Case {
    Rules rules;
    const ErrorKind* kind;  // null: a plain failure with `text`
    const char* text;       // empty: valid
  };
  // Unlike matching, the comparison with the watched path ignores case, beyond ASCII too. Repeated
  // exclusions are valid, and a Path of slashes alone counts as the root.
  const Case cases[] = {
      {{"/Book/", {}}, nullptr, ""},
      {{"Book", {"Notes", "Notes", "a/b"}, true, true, true}, nullptr, ""},
      {{"", {}}, &kRootNotWatchable, "the library root cannot be watched"},
      {{"///", {}}, &kRootNotWatchable, "the library root cannot be watched"},
      {{"Book/../x", {}}, &kNotLibraryPath, "not a library path: \"Book/../x\""},
      {{"Book", {"BOOK"}}, &kWatchedPathExcluded, "the watched path itself cannot be excluded: \"BOOK\""},
      {{"Глава", {"ГЛАВА"}}, &kWatchedPathExcluded, "the watched path itself cannot be excluded: \"ГЛАВА\""},
      {{"Book", {"book/ch1.html"}}, &kExclusionRelative,
       "an exclusion is relative to the watched path: \"book/ch1.html\""},
      {{"Book", {"a/../b"}}, nullptr, "excluded path \"a/../b\""},
      {{"Book", {"ok", ".git/x"}}, nullptr, "excluded path \".git/x\""},
  };
  for (const auto& c : cases) {
    auto st = c.rules.Validate();
    if (std::string(c.text).empty()) {
      EXPECT_TRUE(st) << c.rules.Path << ": " << st.error().message();
      continue;
    }
    // ASSERT leaves the test if the rules were accepted, because the lines below need an error to
    // read.
    ASSERT_FALSE(st) << c.rules.Path;
    EXPECT_EQ(st.error().message(), c.text);
    if (c.kind) {
      EXPECT_TRUE(st.error().is(*c.kind)) << c.text;
    }
  }
  // wireSafe checks only the exclusions.
  EXPECT_TRUE((Rules{"", {"a"}}.wireSafe()));
  EXPECT_FALSE((Rules{"Book", {""}}.wireSafe()));
}

TEST(Rules, MergeAndLegacyGuard) {
  Rules a{"", {"x", "y", "x"}, false, true};
  Rules b{"Book", {"y", "z"}, true, false, true};
  // Exclusions join in first-seen order without repeats: x, y, x and then y, z give x, y, z.
  Rules m = a.Merge(b);
  EXPECT_EQ(m.Path, "Book");
  EXPECT_EQ(m.Exclude, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(m.MediaImages && m.MediaVideo && m.PreCarve);
  EXPECT_EQ(a.Exclude.size(), 3u);  // inputs unchanged

  Rules r{"Book", {"Notes"}, true, false, true};
  // The first .c.html path is in both lists and b.png lies outside a companion directory, so only
  // encoding.json is added, after the existing Notes.
  auto g = guardLegacyCompanion(r, {".c.html/a.png"}, {".c.html/a.png", "b.png", ".c.html/encoding.json"});
  EXPECT_EQ(g.Exclude, (std::vector<std::string>{"Notes", ".c.html/encoding.json"}));
  EXPECT_EQ(guardLegacyCompanion(r, {}, {"b.png"}), r);
}

TEST(Rules, JSONForm) {
  Rules r{"Book", {"a&b", "Заметки"}, true, false};
  EXPECT_EQ(dumpJSON(rulesToJSON(r)), R"({"exclude":["a&b","Заметки"],"mediaImages":true,"mediaVideo":false})");
  // PreCarve has no key in the JSON while it is false, so the round trip runs with it set.
  r.PreCarve = true;
  EXPECT_EQ(dumpJSON(rulesToJSON(Rules{})), R"({"exclude":[],"mediaImages":false,"mediaVideo":false})");
  auto back = rulesFromJSON(*parseJSON(dumpJSON(rulesToJSON(r))));
  // The JSON carries no path, so it is put back before comparing.
  back.Path = "Book";
  EXPECT_EQ(back, r);
  // A null list reads as empty, and the missing mediaImages key is no error.
  auto nullList = rulesFromJSON(*parseJSON(R"({"exclude":null,"mediaVideo":true})"));
  EXPECT_TRUE(nullList.Exclude.empty());
  EXPECT_TRUE(nullList.MediaVideo);
}

}  // namespace
}  // namespace quorvel::versions
