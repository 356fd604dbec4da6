/*
 * Grants and frees locks on library paths for concurrent operations. Each path is folded into a
 * key, and a request is checked against the held keys under one mutex, so its keys enter the table
 * together or not at all. A blocked request sleeps until the generation counter moves, then checks
 * the whole table again; there is no queue, so a later request may get in first. The returned
 * Release shares ownership of the table state and takes its keys out again.
 */
#include "internal/library/locks.h"

#include <algorithm>
#include <chrono>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace quorvel::library {

namespace {

// Longest single sleep of a waiter: a cancelled request or a client that
// went away (noticed by the context's probe) ends the wait within this.
constexpr auto kLocksWaitSlice = std::chrono::milliseconds(50);

}  // namespace

Token NewToken() { return Context::newOwnerToken(); }

Context WithLockToken(const Context& ctx, Token token) {
  // Zero is how a context says it has no owner (see TokenFrom), so a zero token is replaced by a
  // fresh one.
  return ctx.withOwner(token ? token : NewToken());
}

std::optional<Token> TokenFrom(const Context& ctx) {
  if (ctx.owner() == 0) return std::nullopt;
  return ctx.owner();
}

std::string FoldName(std::string_view name) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString n = nfc->normalize(u, status);
    // If normalization fails, the name is still case-folded as it came.
    if (U_SUCCESS(status)) u = n;
  }
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace detail {

std::string lockKey(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return ".";
  size_t e = p.find_last_not_of('/');
  // For example "\Docs\A/" becomes "/Docs/A/", is cut to "Docs/A" and folds to "docs/a".
  return FoldName(std::string_view(p).substr(b, e - b + 1));
}

bool overlaps(std::string_view a, std::string_view b) {
  if (a == "." || b == "." || a == b) return true;
  auto under = [](std::string_view child, std::string_view parent) {
    // The slash test keeps siblings apart: "docs/a" is under "docs", but "docs2" is not.
    return child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '/';
  };
  return under(a, b) || under(b, a);
}

}  // namespace detail

Release::Release(Release&& o) noexcept : state_(std::move(o.state_)), keys_(std::move(o.keys_)) {}

Release& Release::operator=(Release&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    keys_ = std::move(o.keys_);
  }
  return *this;
}

void Release::release() {
  // Taking the pointer out first makes a second call return early, and the local copy keeps the
  // mutex and condition variable alive until the notify below.
  auto state = std::move(state_);
  state_.reset();
  if (!state) return;
  {
    std::lock_guard lock(state->mu);
    for (const auto& k : keys_) state->held.erase(k);
    // Changed under the mutex, so a waiter comparing generations cannot miss this release.
    ++state->generation;
  }
  keys_.clear();
  state->cv.notify_all();
}

Locks::Locks() : state_(std::make_shared<detail::LockState>()) {}

std::shared_ptr<Locks> NewLocks() { return std::make_shared<Locks>(); }

Result<Release> Locks::SubtreeCtx(const Context& ctx, std::string_view path) {
  return LockManyCtx(ctx, {std::string(path)});
}

Result<Release> Locks::LockManyCtx(const Context& ctx, const std::vector<std::string>& paths) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) keys.push_back(detail::lockKey(p));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const std::optional<Token> token = TokenFrom(ctx);

  auto& st = *state_;
  std::unique_lock lock(st.mu);
  bool counted = false;
  for (;;) {
    bool conflict = false;
    for (const auto& [heldKey, owner] : st.held) {
      for (const auto& k : keys) {
        if (!detail::overlaps(heldKey, k)) continue;
        // Without a token nothing is skipped, so two ownerless requests conflict even on one
        // thread.
        if (token && owner == token) continue;
        conflict = true;
        break;
      }
      if (conflict) break;
    }

    if (!conflict) {
      std::vector<std::string> taken;
      for (const auto& k : keys) {
        auto it = st.held.find(k);
        // Left out of `taken`, so a nested release cannot free the outer call's key: with "a"
        // held, asking for "a" and "b" records only "b".
        if (it != st.held.end() && token && it->second == token) continue;  // ours already
        st.held[k] = token;
        taken.push_back(k);
      }
      return Release(state_, std::move(taken));
    }

    if (!counted) {
      ++st.callsThatMetAHolder;
      counted = true;
    }
    // Wait for any release, or the end of the context, whichever is first.
    const std::uint64_t seen = st.generation;
    while (st.generation == seen) {
      lock.unlock();
      Error done = ctx.err();  // may probe the client's connection: not under mu
      lock.lock();
      if (!done.message().empty()) return fail(std::move(done));
      // A release during the unlocked probe has already sent its notify; sleeping now would miss
      // it.
      if (st.generation != seen) break;
      auto until = Context::Clock::now() + kLocksWaitSlice;
      if (auto dl = ctx.deadline(); dl && *dl < until) until = *dl;
      st.cv.wait_until(lock, until);
    }
  }
}

std::uint64_t Locks::CallsThatMetAHolder() const {
  std::lock_guard lock(state_->mu);
  return state_->callsThatMetAHolder;
}

std::shared_ptr<Locks> ProcessLocksShared() {
  static const std::shared_ptr<Locks> table = NewLocks();
  return table;
}

Locks& ProcessLocks() { return *ProcessLocksShared(); }

}  // namespace quorvel::library
