// The process-wide path lock table. Every change to library files first
// locks the library-relative paths it touches; a lock on a path covers the
// path and everything below it, and the root covers everything. Reads take
// no path lock. The table is not tied to a library and survives switches.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quorvel::library {

// An owner token: lets the nested calls of one operation take paths that
// operation already holds without waiting for itself. Tokens compare by
// value; NewToken never hands out the same one twice.
using Token = std::uint64_t;

// A fresh, process-unique token.
Token NewToken();
// A context carrying `token` as its lock owner.
Context WithLockToken(const Context& ctx, Token token);
// The context's lock owner; nullopt when the acquisition has no owner.
std::optional<Token> TokenFrom(const Context& ctx);

// A name in the form in which names that differ only in Unicode composition
// or letter case are equal: NFC, then full case folding (invalid UTF-8
// becomes U+FFFD). Compare the results byte for byte.
std::string FoldName(std::string_view name);

namespace detail {
// The table's key of a path: `\` to `/`, outer `/` removed, empty to ".",
// Unicode NFC, full case folding. Keys compare byte for byte.
std::string lockKey(std::string_view path);
// Two keys overlap when either is the root, they are equal, or one is an
// ancestor folder of the other.
bool overlaps(std::string_view a, std::string_view b);

struct LockState {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;  // bumped by every release: wakes every waiter
  std::uint64_t callsThatMetAHolder = 0;
  std::map<std::string, std::optional<Token>> held;  // key -> owner, if any
};
}  // namespace detail

// What one successful acquisition took. release() frees exactly those keys
// (keys the same owner already held stay held) and wakes every waiter; it
// runs once, later calls do nothing. The destructor releases, so holding
// the object for the operation's scope covers every way out. Move-only.
class Release {
 public:
  Release() = default;
  Release(Release&& o) noexcept;
  Release& operator=(Release&& o) noexcept;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { release(); }

  void release();
  void operator()() { release(); }

 private:
  friend class Locks;
  Release(std::shared_ptr<detail::LockState> state, std::vector<std::string> keys)
      : state_(std::move(state)), keys_(std::move(keys)) {}
  std::shared_ptr<detail::LockState> state_;
  std::vector<std::string> keys_;
};

class Locks {
 public:
  Locks();
  Locks(const Locks&) = delete;
  Locks& operator=(const Locks&) = delete;

  // Takes every path at once or none. Waits while any path overlaps a key
  // held by someone else (a key held under the context's own token does not
  // count; a key held without a token counts even for its holder). The wait
  // ends with the context: its failure (kCanceled / kDeadlineExceeded) is
  // returned and nothing is held. An ended context does not stop a call
  // that finds no conflict.
  Result<Release> LockManyCtx(const Context& ctx, const std::vector<std::string>& paths);

  // LockManyCtx with one path.
  Result<Release> SubtreeCtx(const Context& ctx, std::string_view path);

  // How many calls so far found a path held by someone else (each counted
  // once, whether it then waited or gave up at once). Lets a test that holds
  // a path order its next step after another thread has met it, without
  // guessing how long that thread takes to get there.
  std::uint64_t CallsThatMetAHolder() const;

 private:
  std::shared_ptr<detail::LockState> state_;
};

// A new, empty table (tests make their own).
std::shared_ptr<Locks> NewLocks();

// The process-wide table every change to the library's files goes through:
// the file API, the version store and web capture share it.
Locks& ProcessLocks();
std::shared_ptr<Locks> ProcessLocksShared();

}  // namespace quorvel::library
