// The store's handle on the git repository library: one-time start-up of the
// library, object hashes, and a repository whose native handles are lent to
// one thread at a time (a native handle must never be used by two threads at
// once, while separate handles on one store are safe together).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

struct git_repository;
struct git_oid;

namespace quorvel::versions {

// A git object hash (SHA-1). The zero hash stands for "none".
struct Hash {
  std::array<unsigned char, 20> bytes{};

  std::string hex() const;
  bool isZero() const;
  // 40 hexadecimal digits in either letter case; anything else gives none.
  static std::optional<Hash> fromHex(std::string_view text);
  bool operator==(const Hash&) const = default;
};

// Hashes are uniformly distributed already: their first bytes make the key.
struct HashHasher {
  size_t operator()(const Hash& h) const {
    size_t x;
    std::memcpy(&x, h.bytes.data(), sizeof x);
    return x;
  }
};

// The files of a version: library-relative path -> blob hash.
using HeadFileMap = std::unordered_map<std::string, Hash>;
// The same as a list, as a walk finds them.
using FileList = std::vector<std::pair<std::string, Hash>>;

// Starts the repository library once per process: objects and refs are
// flushed to disk, and the owner check is off (the store sits in the user's
// library, which may belong to another account on a shared disk).
void gitInit();

// The repository library's last failure for a call that returned `rc`.
Error gitError(int rc);

// Conversions between our hash and libgit2's object id.
git_oid toOid(const Hash& h);
Hash fromOid(const git_oid& oid);

class GitRepo : public std::enable_shared_from_this<GitRepo> {
 public:
  // Opens the store folder as a bare repository without searching parent
  // folders; its failure is the library's, unchanged.
  static Result<std::shared_ptr<GitRepo>> open(const std::string& gitDir);
  // Wraps an already open native handle (which the GitRepo then owns).
  static std::shared_ptr<GitRepo> adopt(const std::string& gitDir, git_repository* handle);

  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;
  ~GitRepo();

  // The store folder.
  const std::string& dir() const { return dir_; }

  // A native handle lent to the caller's thread until the Handle ends.
  class Handle {
   public:
    Handle(Handle&& o) noexcept : owner_(std::move(o.owner_)), h_(o.h_), packs_(o.packs_) { o.h_ = nullptr; }
    Handle& operator=(Handle&&) = delete;
    ~Handle();
    git_repository* get() const { return h_; }

   private:
    friend class GitRepo;
    Handle(std::shared_ptr<GitRepo> owner, git_repository* h, uint64_t packs)
        : owner_(std::move(owner)), h_(h), packs_(packs) {}
    std::shared_ptr<GitRepo> owner_;
    git_repository* h_;
    uint64_t packs_;  // the pack generation its object database knows
  };
  // A handle whose object database knows every pack announced through
  // packsAdded() before this call.
  Result<Handle> borrow();
  // Announces a pack this process just put into the store: each handle
  // looks at the pack folder again before it is lent next, so that a lookup
  // that does not rescan on a miss still finds the pack's objects.
  void packsAdded();

 private:
  explicit GitRepo(std::string dir) : dir_(std::move(dir)) {}
  struct Idle {
    git_repository* h;
    uint64_t packs;
  };
  std::string dir_;
  std::mutex mu_;  // guards the two below; a leaf lock
  std::vector<Idle> idle_;
  uint64_t packs_ = 0;
};

}  // namespace quorvel::versions
