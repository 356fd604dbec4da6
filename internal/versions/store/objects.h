// Writing git objects into the store: encoded objects (in memory or backed by
// a file), the record of loose objects one operation created so that a failed
// operation can take exactly those back, and git blob hashing of files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

enum class ObjectType { Commit = 1, Tree = 2, Blob = 3 };

const char* objectTypeName(ObjectType t);

// Every file is streamed through one buffer of this size.
inline constexpr size_t kChunkSize = 256 * 1024;

// The calling thread's own buffer of kChunkSize bytes for `slot` (0 for what
// is read, 1 for what is written, 2 for a small file held whole). Made once per thread and never cleared:
// a fresh buffer per object costs a page fault for every page it touches.
// A caller must not hold a slot across a call that uses the same slot.
char* chunkBuffer(int slot);
// Reads up to n bytes, retrying interrupted reads; 0 at the end of the file.
Result<size_t> objectsReadSome(int fd, char* buf, size_t n);

// SHA-1 of a git object: "<type> <size>\0" and then the content.
class ObjectHasher {
 public:
  ObjectHasher(ObjectType type, int64_t size);
  ~ObjectHasher();
  ObjectHasher(const ObjectHasher&) = delete;
  ObjectHasher& operator=(const ObjectHasher&) = delete;
  void update(std::string_view bytes);
  Hash finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Hash hashObject(ObjectType type, std::string_view content);

// The content of an encoded object, read in chunks; read gives 0 at the end.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  virtual Status close() = 0;
};

class ObjectWriter {
 public:
  virtual ~ObjectWriter() = default;
  virtual Status write(std::string_view bytes) = 0;
  virtual Status close() = 0;
};

// One object to be stored: its type, declared size and content.
class EncodedObject {
 public:
  virtual ~EncodedObject() = default;
  virtual ObjectType type() const = 0;
  virtual void setType(ObjectType t) = 0;
  virtual int64_t size() const = 0;
  virtual void setSize(int64_t n) = 0;
  virtual Hash hash() = 0;
  virtual Result<std::unique_ptr<ObjectReader>> reader() = 0;
  virtual Result<std::unique_ptr<ObjectWriter>> writer() = 0;
};

// An object whose content is held in memory; its writer appends.
class MemoryObject : public EncodedObject {
 public:
  ObjectType type() const override { return type_; }
  void setType(ObjectType t) override { type_ = t; }
  int64_t size() const override { return static_cast<int64_t>(content_.size()); }
  void setSize(int64_t) override {}
  Hash hash() override { return hashObject(type_, content_); }
  Result<std::unique_ptr<ObjectReader>> reader() override;
  Result<std::unique_ptr<ObjectWriter>> writer() override;
  std::string& content() { return content_; }

 private:
  ObjectType type_ = ObjectType::Blob;
  std::string content_;
};

// An object whose content is bytes the caller keeps alive and unchanged
// while the object is used.
class ViewObject : public EncodedObject {
 public:
  ViewObject(ObjectType type, std::string_view bytes) : type_(type), bytes_(bytes) {}
  ObjectType type() const override { return type_; }
  void setType(ObjectType t) override { type_ = t; }
  int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }
  void setSize(int64_t) override {}
  Hash hash() override { return hashObject(type_, bytes_); }
  Result<std::unique_ptr<ObjectReader>> reader() override;
  // Always fails with kBlobReadOnly.
  Result<std::unique_ptr<ObjectWriter>> writer() override;

 private:
  ObjectType type_;
  std::string_view bytes_;
};

// A blob whose content is a file on disk (in practice a private staged
// copy). The repository library copies it through reader(), which hashes the
// bytes in the same pass, so the file is read once.
class FileBlobObject : public EncodedObject {
 public:
  FileBlobObject(std::string path, int64_t size) : path_(std::move(path)), size_(size) {}
  ObjectType type() const override { return ObjectType::Blob; }
  void setType(ObjectType) override {}
  int64_t size() const override { return size_; }
  void setSize(int64_t n) override { size_ = n; }
  // The hash of the content; the zero hash when the file cannot be read whole
  // at its declared size.
  Hash hash() override;
  Result<std::unique_ptr<ObjectReader>> reader() override;
  // Always fails with kBlobReadOnly.
  Result<std::unique_ptr<ObjectWriter>> writer() override;

 private:
  friend class HashingFile;
  std::string path_;
  int64_t size_;
  std::mutex mu_;  // guards sum_ and hashed_; a leaf lock
  Hash sum_;
  bool hashed_ = false;
};

// The reader a FileBlobObject gives out: reads the file and hashes what it
// reads; at the end it hands the hash to the object, and fails with
// kFileChanged when the file's length differs from the declared size.
class HashingFile : public ObjectReader {
 public:
  HashingFile(int fd, FileBlobObject* obj);
  ~HashingFile() override;
  Result<size_t> read(char* buf, size_t n) override;
  Status close() override;

 private:
  int fd_;
  FileBlobObject* obj_;
  ObjectHasher h_;
  int64_t read_ = 0;
  bool done_ = false;
  std::optional<Error> err_;
};

using Encoder = std::function<Status(EncodedObject&)>;
// An encoder that writes `content` through the object's writer.
Encoder bytesEncoder(std::string content);

// Stores an encoded object in the repository's object storage by streaming
// its reader; gives the hash the storage computed.
Result<Hash> storeEncodedObject(GitRepo& repo, EncodedObject& obj);

// Whether the store holds an object (loose or packed). With `rescan`, a
// miss looks again at the packs on disk, for packs written since the store
// was opened; without, a miss costs no folder listing.
Result<bool> objectExists(GitRepo& repo, const Hash& h, bool rescan = true);

// A loose object file that one operation created.
struct ObjectRef {
  std::string path;
};

// The new objects of one operation, written without a flush each. Each
// stays under a temporary name in the store folder until publish() flushes
// all of them, moves them into place and flushes their folders. An object is
// thus visible only once its bytes are on disk, and a ref written after
// publish() never names one that is not.
//
// A batch writes loose objects (the repository library's own bytes: zlib at
// its level, read-only files) until it holds packThreshold of them; from
// then on objects of up to kChunkSize bytes go into one pack instead (every
// entry whole, never a delta), and publish() moves the small loose objects
// already written into that pack too. Larger blobs stay loose files in
// either case. Safe for the workers of one operation at once.
class ObjectBatch {
 public:
  // A loose object costs a file of its own, flushed and renamed, and a flush
  // of its folder; a pack costs a few flushes for all of its objects and one
  // more index to search until housekeeping (which some hundreds of loose
  // objects start) merges the packs. Versions of a few chapters stay loose;
  // a first version of a book, an import or a rewritten history makes a pack.
  static constexpr size_t kPackThreshold = 256;

  // `storeDir` is the store folder (`<root>/.git`).
  explicit ObjectBatch(std::string storeDir, size_t packThreshold = kPackThreshold);
  ~ObjectBatch();  // discards whatever was not published
  ObjectBatch(const ObjectBatch&) = delete;
  ObjectBatch& operator=(const ObjectBatch&) = delete;

  // Writes `obj`, whose hash must come out as `expect`, unless the store or
  // this batch holds it already (an object in the store is written through
  // the repository library, which only freshens it). `created` tells whether
  // this call added it.
  Result<Hash> put(GitRepo& repo, EncodedObject& obj, const Hash& expect, bool* created);
  // Whether the batch holds `h` (published or not).
  bool holds(const Hash& h) const;
  // Flushes every pending object and moves it into place: the pack is
  // flushed, then its index, and both move into the pack folder (index
  // last); loose objects are flushed and moved to their loose paths; then
  // the folders that changed are flushed, and the store's open handles are
  // told of the pack. Objects already moved stay where they are when a later
  // step fails, and a published pack stays with its objects even when the
  // operation fails afterwards: handles that have seen a pack keep reporting
  // its objects, so taking it back could make a later version name objects
  // that are gone. Housekeeping removes it like any unreferenced pack.
  Status publish();
  // Removes the pending objects' temporary files.
  void discard();

 private:
  struct Pending {
    Hash hash;
    std::string tmp;
    bool small;  // at most kChunkSize bytes: may move into the pack
  };
  struct Pack;
  Result<std::string> writeTemp(EncodedObject& obj, const Hash& expect);
  Status putPacked(EncodedObject& obj, const Hash& expect);
  Status appendEntry(const Hash& h, std::string_view entry);
  Status packLoose(std::vector<Pending>& todo);
  Result<Hash> finishPack(std::vector<std::string>& dirs, bool& newDir);
  void dropPack();  // with mu_ held
  std::string storeDir_;
  size_t packThreshold_;
  mutable std::mutex mu_;  // guards the members below; a leaf lock
  std::vector<Pending> pending_;
  std::unordered_set<Hash, HashHasher> names_;
  std::unique_ptr<Pack> pack_;  // once the batch writes a pack
  std::weak_ptr<GitRepo> repo_;
};

// The objects created by one operation; used by one task, no lock.
class ObjectSink {
 public:
  explicit ObjectSink(std::string root, std::shared_ptr<ObjectBatch> batch = nullptr)
      : root_(std::move(root)), batch_(std::move(batch)) {}
  // A sink for another worker of the same operation (same batch).
  ObjectSink sibling() const { return ObjectSink(root_, batch_); }
  ObjectBatch* batch() const { return batch_.get(); }
  // Publishes the batch's objects (see ObjectBatch::publish); nothing to do
  // without a batch.
  Status publish();
  // Writes one object that `encode` fills in; records its loose file when the
  // object was not in the store before.
  Result<Hash> store(GitRepo& repo, ObjectType type, const Encoder& encode);
  // Records a loose object created on this operation's behalf.
  void record(const Hash& h);
  // Removes every recorded loose object file (failures ignored) and forgets
  // them; unpublished objects of the batch are discarded. Objects the batch
  // published in a pack stay (see ObjectBatch::publish).
  void removeAll();
  // Takes over the records of another sink of the same operation (one per
  // worker of a parallel walk).
  void absorb(ObjectSink&& other);
  const std::vector<ObjectRef>& created() const { return created_; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::shared_ptr<ObjectBatch> batch_;
  std::vector<ObjectRef> created_;
};

// The same write without recording.
Result<Hash> storeObject(GitRepo& repo, ObjectType type, const Encoder& encode);
// Stores a blob with the given content through the object's writer.
Result<Hash> writeBlob(GitRepo& repo, std::string_view bytes);

// <root>/.git/objects/xx/<38 digits>
std::string looseObjectPath(const std::string& root, const Hash& h);

// The git blob hash of a regular file as it is on disk, read in place.
Result<Hash> hashFileAt(const std::string& path);
// The same for a file already open for reading (`path` names it in
// failures); reads from the current offset to the end.
Result<Hash> hashOpenFile(int fd, const std::string& path);

// Tree and commit encoding in git's object format.
struct TreeEntry {
  uint32_t mode;  // 0100644, 0100755, 040000, 0120000
  std::string name;
  Hash hash;
};
// Entries are written in git's canonical order (a folder's name compares as
// if it were followed by "/").
std::string encodeTree(std::vector<TreeEntry> entries);
// That order.
bool canonicalTreeLess(const TreeEntry& a, const TreeEntry& b);

struct Signature {
  std::string name;
  std::string email;
  int64_t when = 0;       // Unix seconds
  int offsetMinutes = 0;  // east of UTC
};
struct CommitFields {
  Hash tree;
  std::vector<Hash> parents;
  Signature author;
  Signature committer;
  std::string message;
};
std::string encodeCommit(const CommitFields& c);

}  // namespace quorvel::versions
