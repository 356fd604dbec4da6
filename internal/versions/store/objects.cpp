/*
 * Computes git object ids and stores objects in a repository's object database through libgit2.
 * Content comes from an EncodedObject: its reader hands out chunks until it gives 0, and
 * storeEncodedObject passes each chunk to a libgit2 stream opened with the declared size.
 * ObjectHasher derives the same kind of id locally, and for file-backed blobs HashingFile feeds it
 * during the copy and leaves the result in the FileBlobObject under its mutex. The tree and commit
 * encoders only build the bytes; they store nothing themselves. The read loops here share slot 0
 * of the per-thread buffers, so one must not run inside another.
 */
#include "internal/versions/store/objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <git2.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "internal/versions/errors.h"
#include "internal/versions/store/crashpoint.h"

namespace quorvel::versions {

const char* objectTypeName(ObjectType t) {
  switch (t) {
    case ObjectType::Commit: return "commit";
    case ObjectType::Tree: return "tree";
    case ObjectType::Blob: return "blob";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "blob";
}

struct ObjectHasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

// The size is hashed ahead of the content, so it must be known before the first byte is read. A
// 5-byte blob starts with "blob 5" and a NUL, which push_back adds because appending the literal
// "\0" as a C string would add nothing.
ObjectHasher::ObjectHasher(ObjectType type, int64_t size) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr);
  std::string header = std::string(objectTypeName(type)) + " " + std::to_string(size);
  header.push_back('\0');
  update(header);
}

ObjectHasher::~ObjectHasher() {
  if (impl_ && impl_->ctx) EVP_MD_CTX_free(impl_->ctx);
}

void ObjectHasher::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

// Ends the digest, so it may be called once and no update may follow it.
Hash ObjectHasher::finish() {
  Hash h;
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, h.bytes.data(), &len);
  return h;
}

// `slot` indexes the array directly and must be 0, 1 or 2. The bytes start uninitialised and later
// hold whatever the last user left, so read only what was just written.
char* chunkBuffer(int slot) {
  thread_local std::unique_ptr<char[]> buffers[3];
  auto& b = buffers[slot];
  if (!b) b = std::make_unique_for_overwrite<char[]>(kChunkSize);
  return b.get();
}

Hash hashObject(ObjectType type, std::string_view content) {
  ObjectHasher h(type, static_cast<int64_t>(content.size()));
  h.update(content);
  return h.finish();
}

// ---- in-memory objects -------------------------------------------------------

namespace {

class objectsMemoryReader : public ObjectReader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader, and appending to the string
  // behind them may move them.
  explicit objectsMemoryReader(std::string_view s) : s_(s) {}
  Result<size_t> read(char* buf, size_t n) override {
    // off_ never passes the size, so the subtraction cannot wrap. With 10 bytes and n = 4 the
    // calls give 4, 4, 2 and then 0, which is the end signal.
    size_t k = std::min(n, s_.size() - off_);
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }
  Status close() override { return {}; }

 private:
  std::string_view s_;
  size_t off_ = 0;
};

class objectsMemoryWriter : public ObjectWriter {
 public:
  explicit objectsMemoryWriter(std::string& s) : s_(s) {}
  Status write(std::string_view bytes) override {
    s_.append(bytes);
    return {};
  }
  Status close() override { return {}; }

 private:
  std::string& s_;
};

}  // namespace

// A short read is returned as it is, so callers loop until they get 0 and must not take a partly
// filled buffer for the end.
Result<size_t> objectsReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return fail(sysError(errno, "read"));
  }
}

Result<std::unique_ptr<ObjectReader>> MemoryObject::reader() {
  return std::make_unique<objectsMemoryReader>(content_);
}

Result<std::unique_ptr<ObjectWriter>> MemoryObject::writer() {
  return std::make_unique<objectsMemoryWriter>(content_);
}

Result<std::unique_ptr<ObjectReader>> ViewObject::reader() { return std::make_unique<objectsMemoryReader>(bytes_); }

Result<std::unique_ptr<ObjectWriter>> ViewObject::writer() { return fail(Error(kBlobReadOnly)); }

// ---- file-backed blobs -------------------------------------------------------

Hash FileBlobObject::hash() {
  // Held for the whole read, so a second thread waits and then finds the cached sum instead of
  // reading the file again.
  std::lock_guard lk(mu_);
  if (hashed_) return sum_;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sum_;
  ObjectHasher h(ObjectType::Blob, size_);
  char* buf = chunkBuffer(0);
  int64_t count = 0;
  for (;;) {
    auto n = objectsReadSome(fd, buf, kChunkSize);
    if (!n) break;  // the zero hash tells the caller
    if (*n == 0) {
      // Only a read of exactly the declared length is cached. Otherwise hashed_ stays false and
      // the next call tries the file again.
      if (count == size_) {
        sum_ = h.finish();
        hashed_ = true;
      }
      break;
    }
    count += static_cast<int64_t>(*n);
    h.update(std::string_view(buf, *n));
  }
  ::close(fd);
  return sum_;
}

Result<std::unique_ptr<ObjectReader>> FileBlobObject::reader() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open " + path_));
  // The reader takes over the descriptor and keeps a plain pointer to this object, which must
  // outlive it.
  return std::make_unique<HashingFile>(fd, this);
}

Result<std::unique_ptr<ObjectWriter>> FileBlobObject::writer() { return fail(Error(kBlobReadOnly)); }

HashingFile::HashingFile(int fd, FileBlobObject* obj) : fd_(fd), obj_(obj), h_(ObjectType::Blob, obj->size()) {}

HashingFile::~HashingFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> HashingFile::read(char* buf, size_t n) {
  // A length mismatch is remembered, so further reads, and close() too, keep reporting it.
  if (err_) return fail(*err_);
  auto k = objectsReadSome(fd_, buf, n);
  if (!k) return fail(k.error());
  if (*k > 0) {
    read_ += static_cast<int64_t>(*k);
    // Checked before the chunk is hashed or handed on: with a declared size of 10, a first read of
    // 12 bytes fails and none of them reach the caller.
    if (read_ > obj_->size()) {
      // Grown past the declared size: the copy must not go on.
      err_ = Error(kFileChanged);
      return fail(*err_);
    }
    h_.update(std::string_view(buf, *k));
    return *k;
  }
  // The digest can be finished only once, yet a caller may read again after the end; done_ keeps
  // that second call away from it.
  if (!done_) {
    done_ = true;
    Hash sum = h_.finish();
    // A file that came up short must not leave its sum in the object; it falls through to the
    // failure below.
    if (read_ == obj_->size()) {
      std::lock_guard lk(obj_->mu_);
      obj_->sum_ = sum;
      obj_->hashed_ = true;
    }
  }
  if (read_ != obj_->size()) {
    err_ = Error(kFileChanged);
    return fail(*err_);
  }
  return size_t{0};
}

Status HashingFile::close() {
  int rc = fd_ >= 0 ? ::close(fd_) : 0;
  // errno is saved before anything else can change it, and fd_ is cleared so that the destructor
  // does not close the descriptor a second time. A changed file is reported ahead of a failed
  // close.
  int e = errno;
  fd_ = -1;
  if (err_) return fail(*err_);
  if (rc != 0) return fail(sysError(e, "close"));
  return {};
}

// ---- storage -----------------------------------------------------------------

Encoder bytesEncoder(std::string content) {
  // The closure owns the content and does not alter it, so one encoder can be run more than once.
  return [content = std::move(content)](EncodedObject& obj) -> Status {
    auto w = obj.writer();
    if (!w) return fail(w.error());
    if (auto st = (*w)->write(content); !st) {
      (void)(*w)->close();
      return st;
    }
    return (*w)->close();
  };
}

Result<Hash> storeEncodedObject(GitRepo& repo, EncodedObject& obj) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_odb* odb = nullptr;
  int rc = git_repository_odb(&odb, handle->get());
  if (rc != 0) return fail(gitError(rc));
  git_odb_stream* stream = nullptr;
  // The type cast relies on ObjectType having the same numbers as libgit2's git_object_t: 1
  // commit, 2 tree, 3 blob.
  rc = git_odb_open_wstream(&stream, odb, static_cast<git_object_size_t>(obj.size()),
                            static_cast<git_object_t>(obj.type()));
  if (rc != 0) {
    Error e = gitError(rc);
    git_odb_free(odb);
    return fail(e);
  }
  // Shared exit for failures once the stream is open. Its argument is built before the frees run,
  // so the libgit2 error is turned into an Error before further libgit2 calls.
  auto finish = [&](Error e) -> Result<Hash> {
    git_odb_stream_free(stream);
    git_odb_free(odb);
    return fail(std::move(e));
  };
  auto rd = obj.reader();
  if (!rd) return finish(rd.error());
  char* buf = chunkBuffer(0);
  for (;;) {
    auto n = (*rd)->read(buf, kChunkSize);
    if (!n) {
      (void)(*rd)->close();
      return finish(n.error());
    }
    if (*n == 0) break;
    rc = git_odb_stream_write(stream, buf, *n);
    if (rc != 0) {
      Error e = gitError(rc);
      (void)(*rd)->close();
      return finish(e);
    }
  }
  // The reader is closed before the write is finalized, so an error it reports late still keeps
  // the object from being completed.
  if (auto st = (*rd)->close(); !st) return finish(st.error());
  git_oid oid;
  rc = git_odb_stream_finalize_write(&oid, stream);
  if (rc != 0) return finish(gitError(rc));
  git_odb_stream_free(stream);
  git_odb_free(odb);
  return fromOid(oid);
}

Result<bool> objectExists(GitRepo& repo, const Hash& h, bool rescan) {
  auto handle = repo.borrow();
  if (!handle) return fail(handle.error());
  git_odb* odb = nullptr;
  int rc = git_repository_odb(&odb, handle->get());
  if (rc != 0) return fail(gitError(rc));
  git_oid oid = toOid(h);
  // The flag is the inverse of `rescan`: 0 lets libgit2 refresh its view after a miss.
  bool found = git_odb_exists_ext(odb, &oid, rescan ? 0 : GIT_ODB_LOOKUP_NO_REFRESH) == 1;
  git_odb_free(odb);
  return found;
}

Result<Hash> storeObject(GitRepo& repo, ObjectType type, const Encoder& encode) {
  MemoryObject obj;
  obj.setType(type);
  if (auto st = encode(obj); !st) return fail(st.error());
  return storeEncodedObject(repo, obj);
}

Result<Hash> writeBlob(GitRepo& repo, std::string_view bytes) {
  MemoryObject obj;
  obj.setType(ObjectType::Blob);
  auto w = obj.writer();
  if (!w) return fail(w.error());
  if (auto st = (*w)->write(bytes); !st) {
    (void)(*w)->close();
    return fail(st.error());
  }
  if (auto st = (*w)->close(); !st) return fail(st.error());
  return storeEncodedObject(repo, obj);
}

std::string looseObjectPath(const std::string& root, const Hash& h) {
  std::string hex = h.hex();
  return root + "/.git/objects/" + hex.substr(0, 2) + "/" + hex.substr(2);
}

Result<Hash> hashFileAt(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open " + path));
  // Closes the descriptor on each way out, since hashOpenFile leaves it open.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  return hashOpenFile(fd, path);
}

Result<Hash> hashOpenFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError(errno, "stat " + path));
  // For a pipe or device st_size does not tell how many bytes will come, and the hash header needs
  // that number first.
  if (!S_ISREG(st.st_mode)) {
    Error e(path + " " + kNotRegularFile.text);
    return fail(e.addKind(kNotRegularFile));
  }
  int64_t size = st.st_size;
  ObjectHasher h(ObjectType::Blob, size);
  char* buf = chunkBuffer(0);
  int64_t count = 0;
  for (;;) {
    auto n = objectsReadSome(fd, buf, kChunkSize);
    if (!n) return fail(wrap(n.error(), path));
    if (*n == 0) break;
    count += static_cast<int64_t>(*n);
    h.update(std::string_view(buf, *n));
  }
  // The header already holds the size from fstat, so any other count makes the digest meaningless.
  // This also means the descriptor has to start at offset 0: a 100-byte file read from offset 40
  // counts 60 and fails.
  if (count != size) return fail(Error(kFileChanged));
  return h.finish();
}

// ---- tree and commit encoding ---------------------------------------------------

bool canonicalTreeLess(const TreeEntry& a, const TreeEntry& b) {
  // The names with "/" after a folder's, compared byte by byte without
  // building them.
  auto len = [](const TreeEntry& e) { return e.name.size() + (e.mode == 040000 ? 1 : 0); };
  auto at = [](const TreeEntry& e, size_t i) {
    return i < e.name.size() ? static_cast<unsigned char>(e.name[i]) : static_cast<unsigned char>('/');
  };
  // When the shared prefix is equal, the loop below runs at most once, on the byte after the
  // shorter name. Folder "a" against file "a.b" compares '/' (0x2f) with '.' (0x2e), so the file
  // comes first; against "a0" the folder does.
  size_t n = std::min(a.name.size(), b.name.size());
  if (int c = std::memcmp(a.name.data(), b.name.data(), n); c != 0) return c < 0;
  const size_t la = len(a), lb = len(b);
  for (size_t i = n; i < std::min(la, lb); ++i)
    if (at(a, i) != at(b, i)) return at(a, i) < at(b, i);
  return la < lb;
}

std::string encodeTree(std::vector<TreeEntry> entries) {
  std::sort(entries.begin(), entries.end(), canonicalTreeLess);
  std::string out;
  size_t size = 0;
  // Room beside the name: up to 6 octal mode digits, a space, a NUL and 20 hash bytes make 28.
  for (const auto& e : entries) size += e.name.size() + 28;
  out.reserve(size);
  for (const auto& e : entries) {
    char mode[16];
    // Octal without a leading zero, so 040000 becomes "40000", the form git hashes. to_chars
    // writes no terminator, hence the end pointer.
    auto end = std::to_chars(mode, mode + sizeof mode, e.mode, 8).ptr;
    out.append(mode, end);
    out += ' ';
    out += e.name;
    out.push_back('\0');
    // The raw 20 bytes, unlike the hex digits a commit uses.
    out.append(reinterpret_cast<const char*>(e.hash.bytes.data()), 20);
  }
  return out;
}

namespace {
std::string objectsSignatureLine(const char* role, const Signature& s) {
  int off = s.offsetMinutes;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that it appears once: -330 gives 330, then 5 and 30, and so
  // "-0530".
  if (off < 0) off = -off;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02d%02d", sign, off / 60, off % 60);
  return std::string(role) + " " + s.name + " <" + s.email + "> " + std::to_string(s.when) + " " + zone + "\n";
}
}  // namespace

std::string encodeCommit(const CommitFields& c) {
  std::string out = "tree " + c.tree.hex() + "\n";
  for (const auto& p : c.parents) out += "parent " + p.hex() + "\n";
  out += objectsSignatureLine("author", c.author);
  out += objectsSignatureLine("committer", c.committer);
  // The blank line ends the headers. The message follows unchanged, with no newline added, because
  // each byte counts towards the commit's id; parents likewise keep the order given.
  out += "\n";
  out += c.message;
  return out;
}

}  // namespace quorvel::versions
