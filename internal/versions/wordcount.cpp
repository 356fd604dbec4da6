/*
 * Counts the words of text files in git trees and works out how many a version adds or removes
 * against its parent. `wordDelta` sums the changed files between two trees, or walks the whole
 * tree when there is no parent; `Service::saveWordDelta` applies it to a save plan. File contents
 * pass through `countBlobWords` to `countWords`, which drops fenced code and link targets before
 * matching. Entries with a mode other than 0100644 and binary files count as zero, while an object
 * that cannot be read leaves the whole result empty.
 */
#include "internal/versions/wordcount.h"

#include <git2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstring>
#include <memory>

#include "internal/versions/service.h"
#include "internal/versions/tree.h"

namespace quorvel::versions {

namespace {

// Patterns are compiled once; a matcher made from a shared pattern is the
// thread-safe way to use them.
struct WordPatterns {
  std::unique_ptr<icu::RegexPattern> fence, link, word;
};

// Null when the pattern does not compile; `countWords` then returns 0 instead of using it.
std::unique_ptr<icu::RegexPattern> wordcountCompile(const char* re) {
  UErrorCode st = U_ZERO_ERROR;
  UParseError pe;
  std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(re), 0, pe, st));
  if (U_FAILURE(st)) return nullptr;
  return p;
}

// The patterns cover fenced code with its closing fence, the target part of a link, and a word.
// Inner hyphens and apostrophes join, so "well-known" and "don't" are one word each, while "a_b"
// is two.
const WordPatterns& wordcountPatterns() {
  static const WordPatterns p{
      wordcountCompile("```[\\s\\S]*?```|~~~[\\s\\S]*?~~~"),
      wordcountCompile("\\]\\([^)]*\\)"),
      wordcountCompile("[\\p{L}\\p{N}]+(?:[-'\\u2019][\\p{L}\\p{N}]+)*"),
  };
  return p;
}

// Every match of `pattern` in `text` replaced by `with`. The matcher keeps a
// reference to its input, so the input is a named value that outlives it.
void wordcountReplace(const icu::RegexPattern& pattern, icu::UnicodeString& text, const char* with) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, st));
  if (U_FAILURE(st)) return;
  // "$" and "\" have a special meaning in a replacement text, so `with` must not contain them
  // unescaped.
  icu::UnicodeString out = m->replaceAll(icu::UnicodeString::fromUTF8(with), st);
  m.reset();
  // On failure `text` stays as it was, and the count then includes the parts that should have
  // gone.
  if (U_SUCCESS(st)) text = out;
}

}  // namespace

int64_t countWords(std::string_view bytes) {
  const WordPatterns& p = wordcountPatterns();
  if (!p.fence || !p.link || !p.word) return 0;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
  // The plain byte search spares most texts the regular expression. Fences go first, so a link
  // inside code vanishes with the code.
  if (bytes.find("```") != std::string_view::npos || bytes.find("~~~") != std::string_view::npos)
    wordcountReplace(*p.fence, text, " ");
  if (bytes.find("](") != std::string_view::npos) wordcountReplace(*p.link, text, "]");
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(p.word->matcher(text, st));
  if (U_FAILURE(st)) return 0;
  int64_t n = 0;
  while (m->find()) ++n;
  return n;
}

std::optional<int64_t> countBlobWords(GitRepo& repo, const Hash& blob) {
  auto bytes = readBlob(repo, blob);
  if (!bytes) return std::nullopt;
  size_t head = std::min<size_t>(bytes->size(), 8000);
  // A zero byte within the first 8000 bytes marks the file as binary, much as git itself decides
  // it.
  if (std::memchr(bytes->data(), 0, head) != nullptr) return 0;
  return countWords(*bytes);
}

std::optional<int64_t> countEntryWords(GitRepo& repo, uint32_t mode, const Hash& blob) {
  // Executable files, symbolic links and submodules count as zero and are not read, so a submodule
  // commit that is absent locally causes no failure.
  if (mode != 0100644) return 0;
  return countBlobWords(repo, blob);
}

namespace {

Hash wordcountHash(const git_oid* oid) {
  Hash h;
  std::memcpy(h.bytes.data(), oid->id, 20);
  return h;
}

git_oid wordcountOid(const Hash& h) {
  git_oid oid;
  std::memcpy(oid.id, h.bytes.data(), 20);
  return oid;
}

// The words of every file of a tree, walked recursively.
std::optional<int64_t> wordcountTree(GitRepo& repo, const Hash& tree) {
  auto entries = readTree(repo, tree);
  if (!entries) return std::nullopt;
  int64_t sum = 0;
  for (const auto& e : *entries) {
    std::optional<int64_t> n = e.mode == 040000 ? wordcountTree(repo, e.hash) : countEntryWords(repo, e.mode, e.hash);
    // One unreadable entry voids the sum, because a partial count would look like a real one.
    if (!n) return std::nullopt;
    sum += *n;
  }
  return sum;
}

}  // namespace

// Only the first of `parents` is compared. A file that goes from 120 to 150 words adds 30, and a
// deleted one of 40 words takes 40 away.
std::optional<int64_t> wordDelta(GitRepo& repo, const Hash& tree, const std::vector<Hash>& parents) {
  if (parents.empty()) return wordcountTree(repo, tree);
  struct Changed {
    uint32_t oldMode, newMode;
    Hash oldId, newId;
  };
  std::vector<Changed> changes;
  {
    auto handle = repo.borrow();
    if (!handle) return std::nullopt;
    git_repository* r = handle->get();
    git_oid pid = wordcountOid(parents.front());
    git_commit* parent = nullptr;
    if (git_commit_lookup(&parent, r, &pid) != 0) return std::nullopt;
    Hash parentTree = wordcountHash(git_commit_tree_id(parent));
    git_commit_free(parent);
    // Equal tree hashes mean equal content, so no diff is needed.
    if (parentTree == tree) return 0;
    git_oid a = wordcountOid(parentTree), b = wordcountOid(tree);
    git_tree *ta = nullptr, *tb = nullptr;
    if (git_tree_lookup(&ta, r, &a) != 0) return std::nullopt;
    if (git_tree_lookup(&tb, r, &b) != 0) {
      git_tree_free(ta);
      return std::nullopt;
    }
    git_diff* diff = nullptr;
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    // No rename detection is requested: a moved file appears as one deletion and one addition,
    // which cancel out.
    int rc = git_diff_tree_to_tree(&diff, r, ta, tb, &opts);
    git_tree_free(ta);
    git_tree_free(tb);
    if (rc != 0) return std::nullopt;
    size_t n = git_diff_num_deltas(diff);
    changes.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const git_diff_delta* d = git_diff_get_delta(diff, i);
      // Modes and hashes are copied because the deltas belong to the diff, which is freed before
      // the blobs are read.
      changes.push_back({d->old_file.mode, d->new_file.mode, wordcountHash(&d->old_file.id), wordcountHash(&d->new_file.id)});
    }
    git_diff_free(diff);
  }
  int64_t delta = 0;
  for (const auto& c : changes) {
    // A zero hash marks the side on which the file does not exist, as for an added or a deleted
    // file.
    if (!c.oldId.isZero()) {
      auto n = countEntryWords(repo, c.oldMode, c.oldId);
      if (!n) return std::nullopt;
      delta -= *n;
    }
    if (!c.newId.isZero()) {
      auto n = countEntryWords(repo, c.newMode, c.newId);
      if (!n) return std::nullopt;
      delta += *n;
    }
  }
  return delta;
}

std::optional<int64_t> Service::saveWordDelta(GitRepo& repo, const SavePlan& plan) {
  // Empty, not 0: nothing was changed, so there is no delta to report.
  if (!plan.changed) return std::nullopt;
  // Only the first parent counts: a version that merges server heads is
  // compared with the local head alone.
  std::vector<Hash> first;
  if (!plan.parents.empty()) first.push_back(plan.parents.front());
  return wordDelta(repo, plan.tree, first);
}

}  // namespace quorvel::versions
