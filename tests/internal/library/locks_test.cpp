/*
 * Exercises locks on library paths, beginning with the pure key functions and ending with threads
 * competing for the same folders. A path is reduced to a normalised key, and two keys conflict
 * when they are equal or one is a folder above the other. A caller receives a handle that releases
 * its keys, or an error if its context ends while it waits. A token carried in the context
 * identifies nested calls of one operation, which may take keys that this operation already holds.
 */
#include "internal/library/locks.h"

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel::library {
namespace {

using namespace std::chrono_literals;

// A context that ends soon: enough for a free path, a sure failure for a
// conflicting one.
Context locksShort() { return Context::background().withTimeout(60ms); }

// True when `paths` can be taken right now under `ctx` (released at once).
bool locksFree(Locks& locks, const std::vector<std::string>& paths, Context ctx = locksShort()) {
  // The default context is built anew for each call, so each probe has its own 60 ms. The handle
  // dies on return, which keeps a successful probe from disturbing later ones.
  auto r = locks.LockManyCtx(ctx, paths);
  return r.has_value();
}

TEST(LockKeys, Normalisation) {
  struct Case {
    const char* a;
    const char* b;
  } same[] = {
      {"Book/Ch1.HTML", "book/ch1.html"},
      {"Book\\ch1.html", "Book/ch1.html"},
      {"/Book/ch1.html/", "Book/ch1.html"},
      {"", "."},
      {"/", "."},
      {"//", "."},
      {"Книга/Глава", "книга/глава"},
      {"\xd0\x95\xcc\x88", "\xd1\x91"},  // Е + combining diaeresis = ё
      {"Stra\xc3\x9f" "e", "STRASSE"},   // full folding: ß = ss
  };
  // Comparing two keys, rather than a key with a fixed spelling, leaves the exact folded form
  // open.
  for (const auto& c : same) EXPECT_EQ(detail::lockKey(c.a), detail::lockKey(c.b)) << c.a << " / " << c.b;
  // The root's spelling is pinned, because the overlap rule treats "." as the folder above
  // everything.
  EXPECT_EQ(detail::lockKey("."), ".");
  // Guards against folding too much: a function returning one constant key would pass all the
  // checks above.
  EXPECT_NE(detail::lockKey("Book"), detail::lockKey("Book2"));
}

// Inputs here are finished keys. A prefix counts only when it ends at a slash: "book" covers
// "book/ch1.html", but in "book2" the next character is 2, so the two are separate. The relation
// has to hold in both directions.
TEST(LockKeys, Overlap) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"book", "book", true},         {"book", "book/ch1.html", true}, {"book/ch1.html", "book", true},
      {"book", "book2", false},       {"book2", "book/x", false},      {".", "anything/at/all", true},
      {"a/b", ".", true},             {"book/a", "book/b", false},     {"book/a", "book/a/b/c", true},
      {"book/a.b", "book/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::overlaps(c.a, c.b), c.overlap) << c.a << " / " << c.b;
}

// What a held lock does to other callers without a token.
TEST(Locks, ConflictTable) {
  struct Case {
    std::vector<std::string> held;
    std::vector<std::string> asked;
    bool waits;
  } cases[] = {
      {{"Book"}, {"Book/ch1.html"}, true},
      {{"Book/ch1.html"}, {"Book"}, true},
      {{"Book"}, {"Book2"}, false},
      {{"Book/a"}, {"Book/b"}, false},
      {{"Book"}, {"."}, true},
      {{"Book"}, {""}, true},
      {{"Book"}, {"/"}, true},
      {{"."}, {"Anything/else"}, true},
      {{"/"}, {"x"}, true},
      {{"Book/Ch1.html"}, {"book\\CH1.html/"}, true},
      {{"Other"}, {"Book", "Other"}, true},  // one busy path blocks the whole call
  };
  for (const auto& c : cases) {
    // A fresh table per case, so that no key carries over.
    Locks locks;
    auto held = locks.LockManyCtx(Context::background(), c.held);
    ASSERT_TRUE(held.has_value());
    auto r = locks.LockManyCtx(locksShort(), c.asked);
    // No value means that the short context ran out while waiting, so a conflicting case takes
    // about 60 ms.
    EXPECT_EQ(!r.has_value(), c.waits) << c.held[0] << " vs " << c.asked[0];
    if (!r) {
      // The kind of error tells a wait that timed out from a path rejected for some other reason.
      EXPECT_TRUE(is(r.error(), kDeadlineExceeded));
    }
  }
}

TEST(Locks, FailedWaitHoldsNothing) {
  Locks locks;
  auto b = locks.SubtreeCtx(Context::background(), "B");
  ASSERT_TRUE(b.has_value());
  // B is busy for the whole wait. A call that collected its keys one at a time could already own A
  // when the deadline strikes, which the probe below would notice.
  auto r = locks.LockManyCtx(locksShort(), {"A", "B", "C"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(locksFree(locks, {"A", "C"}));  // nothing of the failed call stayed
}

TEST(Locks, ReleaseWakesWaiter) {
  Locks locks;
  auto held = locks.SubtreeCtx(Context::background(), "Book");
  ASSERT_TRUE(held.has_value());
  auto waiter = std::async(std::launch::async, [&] {
    return locks.SubtreeCtx(Context::background().withTimeout(10s), "Book/ch1.html").has_value();
  });
  // A timeout is the wanted result: the waiter is still blocked. Its own deadline is 10 s, so
  // success soon afterwards comes from the release.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  held->release();
  EXPECT_TRUE(waiter.get());
}

TEST(Locks, ReleaseRunsOnce) {
  Locks locks;
  auto first = locks.SubtreeCtx(Context::background(), "Book");
  ASSERT_TRUE(first.has_value());
  first->release();
  auto second = locks.SubtreeCtx(Context::background(), "Book");
  ASSERT_TRUE(second.has_value());
  first->release();  // must not free the second holder's key
  (*first)();
  // The first handle has now been released three times, and the key must still belong to the
  // second.
  EXPECT_FALSE(locksFree(locks, {"Book"}));
  { Release moved = std::move(*second); }  // leaving scope releases
  EXPECT_TRUE(locksFree(locks, {"Book"}));
}

TEST(Locks, DuplicatePathsLockedOnce) {
  Locks locks;
  // All three spellings fold to "book/a". Left as separate entries, the second would conflict with
  // the first inside one call that has neither a token nor a deadline.
  auto r = locks.LockManyCtx(Context::background(), {"Book/a", "book/A", "/Book/a/"});
  ASSERT_TRUE(r.has_value());
  r->release();
  EXPECT_TRUE(locksFree(locks, {"Book/a"}));
}

TEST(Locks, OwnerTokenReenters) {
  Locks locks;
  const Token t = NewToken();
  // Equal tokens would let unrelated operations enter each other's locks.
  ASSERT_NE(t, NewToken());
  Context outerCtx = WithLockToken(Context::background(), t);
  ASSERT_EQ(TokenFrom(outerCtx), t);
  EXPECT_FALSE(TokenFrom(Context::background()).has_value());

  auto outer = locks.LockManyCtx(outerCtx, {"Book/a", "Book/b"});
  ASSERT_TRUE(outer.has_value());
  // Nested call of the same operation: at once, no deadline needed.
  auto inner = locks.LockManyCtx(outerCtx.withTimeout(60ms), {"Book/a", "Book/b", "Book/c"});
  ASSERT_TRUE(inner.has_value());
  // The same token may also take a folder above what it holds.
  EXPECT_TRUE(locksFree(locks, {"Book"}, WithLockToken(locksShort(), t)));

  inner->release();  // frees Book/c only
  // This probe carries no token, so it sees the table as a foreign caller does.
  EXPECT_TRUE(locksFree(locks, {"Book/c"}));
  // Book/a and Book/b were taken by both calls, so the inner release must leave them held until
  // the outer handle is released as well.
  EXPECT_FALSE(locksFree(locks, {"Book/a"}));
  EXPECT_FALSE(locksFree(locks, {"Book/b"}));
  // Another token waits for the outer acquisition.
  EXPECT_FALSE(locksFree(locks, {"Book/a"}, WithLockToken(locksShort(), NewToken())));
  outer->release();
  EXPECT_TRUE(locksFree(locks, {"Book/a", "Book/b"}));
}

// Ownership follows the token, not the thread: both calls run on this thread and the second still
// waits.
TEST(Locks, NoTokenWaitsForItself) {
  Locks locks;
  auto first = locks.SubtreeCtx(Context::background(), "Book");
  ASSERT_TRUE(first.has_value());
  auto again = locks.SubtreeCtx(locksShort(), "Book");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is(again.error(), kDeadlineExceeded));
  // A token cannot re-enter a key that was taken without one either.
  EXPECT_FALSE(locksFree(locks, {"Book"}, WithLockToken(locksShort(), NewToken())));
}

TEST(Locks, EndedContextStillTakesAFreePath) {
  Locks locks;
  Context ended = Context::background().withCancel();
  ended.cancel();
  // The context limits waiting only. With no conflict there is nothing to wait for, so a cancelled
  // context does not stop the call.
  auto r = locks.SubtreeCtx(ended, "Book");
  EXPECT_TRUE(r.has_value());
}

TEST(Locks, CancelAndClientGoneEndTheWait) {
  Locks locks;
  auto held = locks.SubtreeCtx(Context::background(), "Book");
  ASSERT_TRUE(held.has_value());

  Context cancellable = Context::background().withCancel();
  auto waiter = std::async(std::launch::async, [&] { return locks.SubtreeCtx(cancellable, "Book/x"); });
  // Gives the waiter time to block, so that the cancel has to interrupt a wait already under way.
  std::this_thread::sleep_for(50ms);
  cancellable.cancel();
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  auto r = waiter.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), kCanceled));

  // Atomic because this thread sets it while the waiting side reads it through the probe.
  std::atomic<bool> gone{false};
  // Setting the flag notifies nobody, so the wait has to consult the probe again by itself.
  Context request = Context::background().withDoneProbe([&] { return gone.load(); });
  auto waiter2 = std::async(std::launch::async, [&] { return locks.SubtreeCtx(request, "."); });
  std::this_thread::sleep_for(50ms);
  gone = true;  // nobody releases: only the probe can end this wait
  ASSERT_EQ(waiter2.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiter2.get().has_value());
  // The abandoned request was for ".", which covers "Other"; this probe would fail if any trace of
  // that request still blocked others.
  EXPECT_TRUE(locksFree(locks, {"Other"}));
}

// Two callers naming the same paths in opposite order, over and over.
TEST(Locks, OppositeOrderNoDeadlock) {
  Locks locks;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapSeen{false};
  auto worker = [&](std::vector<std::string> paths) {
    for (int i = 0; i < 2000; ++i) {
      // The 20 s limit turns a deadlock into a false result from the worker.
      auto r = locks.LockManyCtx(Context::background().withTimeout(20s), paths);
      if (!r) return false;
      // fetch_add returns the previous value, so anything but 0 means the other worker is inside.
      // The handle lives until the end of the iteration and therefore covers the decrement too.
      if (inside.fetch_add(1) != 0) overlapSeen = true;
      inside.fetch_sub(1);
    }
    return true;
  };
  auto a = std::async(std::launch::async, worker, std::vector<std::string>{"Book/a", "Book/b"});
  // Folds to the same two keys as the other worker's list, in reverse order.
  auto b = std::async(std::launch::async, worker, std::vector<std::string>{"book/B", "BOOK/A"});
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_FALSE(overlapSeen);
}

// Many threads on overlapping paths: no two overlapping keys are ever held
// at the same time.
TEST(Locks, MutualExclusionUnderLoad) {
  Locks locks;
  // The mix holds the root, nested folders and two spellings of one key; "Other" conflicts only
  // with itself and ".".
  const std::vector<std::string> paths = {".", "Book", "Book/a", "Book/b", "Book/a/x", "Other", "book/A"};
  std::mutex mu;
  std::multiset<std::string> holding;
  std::atomic<bool> broken{false};
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 400; ++i) {
      std::string p = paths[rng() % paths.size()];
      auto r = locks.SubtreeCtx(Context::background().withTimeout(20s), p);
      if (!r) {
        broken = true;
        return;
      }
      std::string key = detail::lockKey(p);
      {
        std::lock_guard g(mu);
        // Checked before the insert, otherwise the key would be found overlapping itself.
        for (const auto& h : holding)
          if (detail::overlaps(h, key)) broken = true;
        holding.insert(key);
      }
      // Offers other threads a chance to run while this key is held and recorded.
      std::this_thread::yield();
      {
        std::lock_guard g(mu);
        // Erasing through an iterator removes one entry; erasing by value would drop equal keys as
        // well. It must happen while r still holds the lock, or another thread could lock the
        // path, find this stale entry and report a false overlap.
        holding.erase(holding.find(key));
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned s = 1; s <= 8; ++s) threads.emplace_back(worker, s);
  // All threads must finish before broken is read and the locals they refer to are destroyed.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace quorvel::library
