#include "internal/versions/store/wordcount.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <git2.h>

#include "internal/versions/store/blobstream.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/layer.h"
#include "internal/versions/store/tree.h"

namespace quorvel::versions {

namespace {

// Patterns are compiled once; a matcher made from a shared pattern is the
// thread-safe way to use them.
struct WordPatterns {
  std::unique_ptr<icu::RegexPattern> fence, link;
};

std::unique_ptr<icu::RegexPattern> wordcountCompile(const char* re) {
  UErrorCode st = U_ZERO_ERROR;
  UParseError pe;
  std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(re), 0, pe, st));
  if (U_FAILURE(st)) return nullptr;
  return p;
}

const WordPatterns& wordcountPatterns() {
  static const WordPatterns p{
      wordcountCompile("```[\\s\\S]*?```|~~~[\\s\\S]*?~~~"),
      wordcountCompile("\\]\\([^)]*\\)"),
  };
  return p;
}

// Every match of `pattern` in `text` replaced by `with`. The matcher keeps a
// reference to its input, so the input is a named value that outlives it.
void wordcountReplace(const icu::RegexPattern& pattern, icu::UnicodeString& text, const char* with) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, st));
  if (U_FAILURE(st)) return;
  icu::UnicodeString out = m->replaceAll(icu::UnicodeString::fromUTF8(with), st);
  m.reset();
  if (U_SUCCESS(st)) text = out;
}

}  // namespace

namespace {

// A letter or a digit: general category L or N, as \\p{L} and \\p{N}.
bool wordcountIsWordChar(UChar32 c) {
  // The one- and two-byte UTF-8 range (Latin, Cyrillic, Greek, ...) from a
  // table filled by the same lookup once.
  static const auto low = [] {
    std::array<bool, 0x800> t{};
    for (UChar32 i = 0; i < 0x800; ++i) t[i] = (U_GET_GC_MASK(i) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    return t;
  }();
  if (c < 0) return false;
  if (c < 0x800) return low[static_cast<size_t>(c)];
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool wordcountIsJoiner(UChar32 c) { return c == '-' || c == '\'' || c == 0x2019; }

// Counts the matches of the word pattern
//   [\p{L}\p{N}]+(?:[-'\u2019][\p{L}\p{N}]+)*
// the way a regular expression search finds them one after another, over
// code points that `next(i)` decodes at index i (advancing i); a negative
// code point (undecodable input) is no letter. Hand-written because the
// regular expression engine is too slow for a whole book's text.
template <typename Next>
int64_t wordcountScan(int64_t size, Next next) {
  int64_t n = 0, i = 0;
  while (i < size) {
    if (!wordcountIsWordChar(next(i))) continue;
    ++n;
    // The longest match: more letters and digits, or a joiner followed by one.
    while (i < size) {
      UChar32 c = next(i);
      if (wordcountIsWordChar(c)) continue;
      if (wordcountIsJoiner(c) && i < size) {
        int64_t after = i;
        if (wordcountIsWordChar(next(after))) {
          i = after;
          continue;
        }
      }
      break;  // c is no letter: the search goes on after it
    }
  }
  return n;
}

}  // namespace

int64_t countWords(std::string_view bytes) {
  const WordPatterns& p = wordcountPatterns();
  if (!p.fence || !p.link) return 0;
  bool fences = bytes.find("```") != std::string_view::npos || bytes.find("~~~") != std::string_view::npos;
  bool links = bytes.find("](") != std::string_view::npos;
  if (!fences && !links) {
    // Undecodable bytes read as U+FFFD in the UTF-16 form, which is no
    // letter either: the UTF-8 can be scanned as it is.
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int64_t size = static_cast<int64_t>(bytes.size());
    return wordcountScan(size, [&](int64_t& i) {
      UChar32 c;
      U8_NEXT(s, i, size, c);
      return c;
    });
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
  if (fences) wordcountReplace(*p.fence, text, " ");
  if (links) wordcountReplace(*p.link, text, "]");
  const UChar* u = text.getBuffer();
  const int64_t size = text.length();
  return wordcountScan(size, [&](int64_t& i) {
    UChar32 c;
    U16_NEXT(u, i, size, c);
    return c;
  });
}

namespace {

// How far a blob is looked at for a NUL that makes it binary.
constexpr size_t kBinaryProbe = 8000;
// Blobs up to this size are counted in one piece, read whole.
constexpr size_t kWholeCountLimit = 16u << 20;
// Larger texts are counted in pieces of about this size.
constexpr size_t kCountPiece = 4u << 20;

bool wordcountBinary(std::string_view bytes) {
  return std::memchr(bytes.data(), 0, std::min(bytes.size(), kBinaryProbe)) != nullptr;
}

// A large blob, read as a stream: the binary check on its first bytes, and
// a text counted piece by piece, each piece cut after a line end.
std::optional<int64_t> wordcountStream(GitRepo& repo, const Hash& blob) {
  auto rd = openBlob(repo, blob);
  if (!rd) return std::nullopt;
  std::string piece;
  int64_t words = 0;
  char* buf = chunkBuffer(0);
  bool probed = false;
  for (;;) {
    auto n = (*rd)->read(buf, kChunkSize);
    if (!n) return std::nullopt;
    piece.append(buf, *n);
    if (!probed && (piece.size() >= kBinaryProbe || *n == 0)) {
      if (wordcountBinary(piece)) return 0;
      probed = true;
    }
    if (*n == 0) break;
    if (piece.size() < kCountPiece) continue;
    size_t cut = piece.rfind('\n');
    cut = cut == std::string::npos ? piece.size() : cut + 1;
    words += countWords(std::string_view(piece).substr(0, cut));
    piece.erase(0, cut);
  }
  return words + countWords(piece);
}

// Word counts of blobs by name: a blob's bytes never change, so an entry is
// never stale. Bounded; emptied whole when full.
class WordCache {
 public:
  void put(const Hash& h, int64_t words) {
    std::lock_guard lk(mu_);
    if (map_.size() >= kLimit) map_.clear();
    map_[h] = words;
  }
  std::optional<int64_t> get(const Hash& h) {
    std::lock_guard lk(mu_);
    auto it = map_.find(h);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static constexpr size_t kLimit = 200000;
  std::mutex mu_;
  std::unordered_map<Hash, int64_t, HashHasher> map_;
};

WordCache& wordCache() {
  static WordCache c;
  return c;
}

}  // namespace

void rememberBlobWords(const Hash& blob, std::string_view bytes) {
  wordCache().put(blob, wordcountBinary(bytes) ? 0 : countWords(bytes));
}

std::optional<int64_t> countBlobWords(GitRepo& repo, const Hash& blob) {
  if (auto known = wordCache().get(blob)) return known;
  std::optional<int64_t> words;
  bool large = false;
  auto st = withObjectDatabase(repo, [&](git_odb* odb) -> Status {
    git_oid oid = toOid(blob);
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (int rc = git_odb_read_header(&size, &type, odb, &oid); rc != 0) return fail(gitError(rc));
    if (size > kWholeCountLimit) {
      large = true;
      return {};
    }
    // Counted in the library's own copy of the bytes, not a second one.
    git_odb_object* obj = nullptr;
    if (int rc = git_odb_read(&obj, odb, &oid); rc != 0) return fail(gitError(rc));
    std::string_view bytes(static_cast<const char*>(git_odb_object_data(obj)), git_odb_object_size(obj));
    words = wordcountBinary(bytes) ? 0 : countWords(bytes);
    git_odb_object_free(obj);
    return {};
  });
  if (!st) return std::nullopt;
  if (large) words = wordcountStream(repo, blob);
  if (words) wordCache().put(blob, *words);
  return words;
}

std::optional<int64_t> countEntryWords(GitRepo& repo, uint32_t mode, const Hash& blob) {
  if (mode != 0100644) return 0;
  return countBlobWords(repo, blob);
}

namespace {

// One blob whose words are added (sign 1) or taken away (-1).
struct WordTerm {
  uint32_t mode;
  Hash blob;
  int sign;
};

// Every file of a tree, walked recursively.
bool wordcountGatherTree(GitRepo& repo, const Hash& tree, int sign, std::vector<WordTerm>& out) {
  auto entries = readTree(repo, tree);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.mode == 040000) {
      if (!wordcountGatherTree(repo, e.hash, sign, out)) return false;
    } else {
      out.push_back({e.mode, e.hash, sign});
    }
  }
  return true;
}

bool wordcountGatherEntry(GitRepo& repo, const TreeEntry& e, int sign, std::vector<WordTerm>& out) {
  if (e.mode == 040000) return wordcountGatherTree(repo, e.hash, sign, out);
  out.push_back({e.mode, e.hash, sign});
  return true;
}

// The files of `newTree` in, those of `oldTree` out, as a diff of the two
// trees counts them (a changed file counts out whole and back in whole),
// reading only the subtrees that differ.
bool wordcountGatherDelta(GitRepo& repo, const Hash& oldTree, const Hash& newTree, std::vector<WordTerm>& out) {
  auto olds = readTree(repo, oldTree);
  if (!olds) return false;
  auto news = readTree(repo, newTree);
  if (!news) return false;
  std::unordered_map<std::string_view, const TreeEntry*> byName;
  for (const auto& e : *olds) byName.emplace(e.name, &e);
  for (const auto& e : *news) {
    const TreeEntry* old = nullptr;
    if (auto it = byName.find(e.name); it != byName.end()) {
      old = it->second;
      byName.erase(it);
    }
    if (old && old->mode == e.mode && old->hash == e.hash) continue;
    if (old && old->mode == 040000 && e.mode == 040000) {
      if (!wordcountGatherDelta(repo, old->hash, e.hash, out)) return false;
      continue;
    }
    if (old && !wordcountGatherEntry(repo, *old, -1, out)) return false;
    if (!wordcountGatherEntry(repo, e, 1, out)) return false;
  }
  for (const auto& e : *olds)
    if (byName.count(e.name) && !wordcountGatherEntry(repo, e, -1, out)) return false;
  return true;
}

// The signed sum of the terms' words; the blobs are read and counted on a
// few threads. None when one cannot be read.
std::optional<int64_t> wordcountSum(GitRepo& repo, const std::vector<WordTerm>& terms) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> sum{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    int64_t local = 0;
    for (size_t i; !failed && (i = next++) < terms.size();) {
      auto n = countEntryWords(repo, terms[i].mode, terms[i].blob);
      if (!n) {
        failed = true;
        return;
      }
      local += terms[i].sign * *n;
    }
    sum += local;
  };
  size_t threads = std::min<size_t>(terms.size(), std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (failed) return std::nullopt;
  return sum.load();
}

}  // namespace

std::optional<int64_t> wordDelta(GitRepo& repo, const Hash& tree, const std::vector<Hash>& parents) {
  std::vector<WordTerm> terms;
  if (parents.empty()) {
    if (!wordcountGatherTree(repo, tree, 1, terms)) return std::nullopt;
    return wordcountSum(repo, terms);
  }
  auto parent = loadCommit(repo, parents.front());
  if (!parent) return std::nullopt;
  if (parent->tree == tree) return 0;
  if (!wordcountGatherDelta(repo, parent->tree, tree, terms)) return std::nullopt;
  return wordcountSum(repo, terms);
}

std::optional<int64_t> StoreLayer::saveWordDelta(GitRepo& repo, const SavePlan& plan) {
  if (!plan.changed) return std::nullopt;
  // Only the first parent counts: a version that merges server heads is
  // compared with the local head alone.
  std::vector<Hash> first;
  if (!plan.parents.empty()) first.push_back(plan.parents.front());
  return wordDelta(repo, plan.tree, first);
}

}  // namespace quorvel::versions
