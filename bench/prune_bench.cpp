// The pruning and housekeeping benchmark's program (bench/prune.sh runs it):
//   prune_bench grow <library> <versions>   adds versions of the book "Book"
//   prune_bench prune <library> <keep>      prunes the book to its newest <keep>
//   prune_bench housekeeping <library>      a forced housekeeping run
//   prune_bench big <library> <MiB>         a packed store of that many 1 MiB
//                                           files, each in two versions
//   prune_bench idle-rss <library>          a forced housekeeping run; prints
//                                           the resident memory in MB before
//                                           and after it
// Each of the first three prints its own time in milliseconds; growing
// writes commits directly (one changed chapter per version) so that only the
// measured step counts.
#include <git2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/platform.h"
#include "internal/versions/store/branch.h"
#include "internal/versions/store/heads.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/service.h"
#include "internal/versions/store/trailers.h"

using namespace quorvel;
using namespace quorvel::versions;

namespace {

int die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

const char* kWords[] = {"тишина", "дорога", "ветер", "окно",  "память", "письмо", "голос", "утро",
                        "вечер",  "река",   "город", "сад",   "дом",    "свет",   "тень",  "зима"};

std::string sentence(unsigned& seed) {
  std::string s;
  for (int i = 0; i < 12; ++i) {
    seed = seed * 1103515245u + 12345u;
    s += kWords[(seed >> 16) % 16];
    s += i == 11 ? ".\n" : " ";
  }
  return s;
}

// The library's book "Book" with its store, made when missing. Growing is
// set-up, not the measured work: objects are not flushed one by one.
struct Book {
  std::shared_ptr<Service> svc;
  std::shared_ptr<GitRepo> repo;
  std::string ref = std::string(kBranchRefPrefix) + *refName("Book");
  std::optional<Hash> head;
};

Result<Book> openBook(const std::string& root) {
  std::filesystem::create_directories(root + "/Book");
  auto opened = Service::Open(root);
  if (!opened) return fail(opened.error());
  Book b;
  b.svc = *opened;
  {
    std::lock_guard w(b.svc->writeMutex());
    if (auto st = b.svc->ensureStoreLocked(); !st) return fail(st.error());
  }
  git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 0);
  b.repo = b.svc->Repository();
  auto head = readRef(*b.repo, b.ref);
  if (!head) return fail(head.error());
  b.head = *head;
  return b;
}

int grow(const std::string& root, int count) {
  auto book = openBook(root);
  if (!book) return die(book.error().message());
  auto& [svc, repo, ref, head] = *book;
  constexpr int kChapters = 40;
  std::vector<std::string> text(kChapters);
  std::vector<Hash> blobs(kChapters);
  unsigned seed = 7;
  int start = 0;
  if (head) {
    // Continue from the branch's tree.
    auto c = loadCommit(*repo, *head);
    if (!c) return die(c.error().message());
    start = static_cast<int>(c->time - 1600000000) / 60 + 1;
  }
  for (int i = 0; i < kChapters; ++i) {
    for (int l = 0; l < 40; ++l) text[i] += sentence(seed);
    auto b = writeBlob(*repo, text[i]);
    if (!b) return die(b.error().message());
    blobs[i] = *b;
  }
  Hash parent = head ? *head : Hash{};
  for (int v = start; v < start + count; ++v) {
    int ch = v % kChapters;
    text[ch] += sentence(seed);
    auto b = writeBlob(*repo, text[ch]);
    if (!b) return die(b.error().message());
    blobs[ch] = *b;
    std::vector<TreeEntry> entries;
    for (int i = 0; i < kChapters; ++i) entries.push_back({0100644, "Глава " + std::to_string(i) + ".md", blobs[i]});
    auto tree = storeObject(*repo, ObjectType::Tree, bytesEncoder(encodeTree(entries)));
    if (!tree) return die(tree.error().message());
    Metadata md;
    md.Version = kTrailerFormat;
    md.Kind = std::string(kKindManual);
    md.Path = "Book";
    md.PathKind = "dir";
    auto msg = md.encode("Версия " + std::to_string(v));
    if (!msg) return die(msg.error().message());
    CommitFields c;
    c.tree = *tree;
    if (!parent.isZero()) c.parents = {parent};
    c.author = c.committer = Signature{std::string(kCommitName), std::string(kCommitEmail), 1600000000 + 60 * v, 180};
    c.message = *msg;
    auto commit = storeObject(*repo, ObjectType::Commit, bytesEncoder(encodeCommit(c)));
    if (!commit) return die(commit.error().message());
    parent = *commit;
  }
  if (auto st = setRef(*repo, ref, parent); !st) return die(st.error().message());
  (void)svc->Close();
  return 0;
}

template <class F>
int timed(const std::string& root, F&& work) {
  auto opened = Service::Open(root);
  if (!opened) return die(opened.error().message());
  auto t = std::chrono::steady_clock::now();
  if (auto st = work(**opened); !st) return die(st.error().message());
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  std::printf("%.1f\n", ms);
  (void)(*opened)->Close();
  return 0;
}

// Incompressible files that a second version changes a little: the
// repack reads every byte and searches for deltas between the versions.
int big(const std::string& root, int mib) {
  auto book = openBook(root);
  if (!book) return die(book.error().message());
  auto& [svc, repo, ref, head] = *book;
  uint64_t x = 0x9e3779b97f4a7c15ull;
  std::vector<std::string> files(mib, std::string(1u << 20, '\0'));
  for (auto& f : files)
    for (auto& c : f) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
  Hash parent = head ? *head : Hash{};
  for (int v = 0; v < 2; ++v) {
    std::vector<TreeEntry> entries;
    for (int i = 0; i < mib; ++i) {
      if (v) files[i].replace(size_t(i % 16) * 65536, 8, "changed!");
      auto b = writeBlob(*repo, files[i]);
      if (!b) return die(b.error().message());
      entries.push_back({0100644, "file" + std::to_string(i) + ".bin", *b});
    }
    auto tree = storeObject(*repo, ObjectType::Tree, bytesEncoder(encodeTree(entries)));
    if (!tree) return die(tree.error().message());
    CommitFields c;
    c.tree = *tree;
    if (!parent.isZero()) c.parents = {parent};
    c.author = c.committer = Signature{std::string(kCommitName), std::string(kCommitEmail), 1600000000 + 60 * v, 180};
    c.message = "Версия " + std::to_string(v) + "\n";
    auto commit = storeObject(*repo, ObjectType::Commit, bytesEncoder(encodeCommit(c)));
    if (!commit) return die(commit.error().message());
    parent = *commit;
  }
  if (auto st = setRef(*repo, ref, parent); !st) return die(st.error().message());
  repo.reset();
  if (auto st = svc->Housekeeping(Context::background(), true); !st) return die(st.error().message());
  (void)svc->Close();
  return 0;
}

// A line of /proc/self/status in MB ("VmRSS", "RssAnon", "RssFile").
double statusMB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return 0;
}
double residentMB() { return statusMB("VmRSS"); }

// What an idle program keeps after a repack: the service stays open, as the
// program's does between maintenance runs.
int idleRss(const std::string& root) {
  platform::limitRetainedMemory();  // as the program does at start
  auto opened = Service::Open(root);
  if (!opened) return die(opened.error().message());
  double before = residentMB();
  // On a thread of its own, as the program's maintenance loop runs it.
  Status st;
  std::thread([&] { st = (*opened)->Housekeeping(Context::background(), true); }).join();
  if (!st) return die(st.error().message());
  std::fprintf(stderr, "after: anonymous %.1f MB, file %.1f MB\n", statusMB("RssAnon"), statusMB("RssFile"));
  std::printf("%.1f %.1f\n", before, residentMB());
  (void)(*opened)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return die("usage: prune_bench grow|prune|housekeeping|big|idle-rss <library> [n]");
  std::string mode = argv[1], root = argv[2];
  if (mode == "grow" && argc == 4) return grow(root, std::atoi(argv[3]));
  if (mode == "prune" && argc == 4) {
    PrunePolicy p;
    p.mode = "keep";
    p.keep = std::atoi(argv[3]);
    return timed(root, [&](Service& s) -> Status {
      auto [res, st] = s.Prune(Context::background(), "Book", p);
      return st;
    });
  }
  if (mode == "big" && argc == 4) return big(root, std::atoi(argv[3]));
  if (mode == "idle-rss") return idleRss(root);
  if (mode == "housekeeping")
    return timed(root, [](Service& s) { return s.Housekeeping(Context::background(), true); });
  return die("unknown mode " + mode);
}
