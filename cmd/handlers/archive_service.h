// Folder archives: zip files of a library folder, built into the install
// root's "downloads" folder and handed out by a short-lived key. One cache
// per process; its sweeper deletes archives five minutes after creation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"

namespace quorvel::handlers {

inline constexpr std::chrono::minutes kArchiveLifetime{5};
inline constexpr std::chrono::seconds kArchiveSweepInterval{60};

struct ArchiveCacheEntry {
  std::string FilePath;
  std::chrono::system_clock::time_point Expires;
};

class ArchiveService {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `baseDir` is the install root (archives go to baseDir/downloads); the
  // clock is replaceable so tests can move time.
  explicit ArchiveService(std::string baseDir, Clock clock = nullptr);
  ~ArchiveService();  // stops the sweeper
  ArchiveService(const ArchiveService&) = delete;
  ArchiveService& operator=(const ArchiveService&) = delete;

  const std::string& baseDir() const { return baseDir_; }
  std::string downloadsDir() const { return baseDir_ + "/downloads"; }

  // Zips `folder` (an operating-system path) into the downloads folder and
  // returns the archive's path. A folder that cannot be read ends the
  // archive and the partial file is deleted; `stoppedAt`, when given, gets
  // the path of the file or folder that could not be read.
  Result<std::string> CreateFolderArchive(const std::string& folder, bool includeImages,
                                          bool includeBinary, bool includeAll, std::string* stoppedAt = nullptr);

  // "archive-" and the clock's nanoseconds since 1970.
  std::string NewKey() const;
  Status AddArchiveToCache(const std::string& path, const std::string& key);
  // The archive's path while its key is known and not expired; an expired
  // entry found here is removed with its file.
  std::optional<std::string> GetArchiveFromCache(const std::string& key);

  // Starts the one sweeper thread (later calls do nothing).
  void StartCleanup(std::chrono::milliseconds interval = kArchiveSweepInterval);
  // Deletes every expired archive and forgets its key.
  void cleanupExpired();

  // Reserves a free name in the downloads folder: "<name>.zip", else
  // "<name>-<n>.zip" for n up to 1000. The file is created empty and
  // exclusively, so two archives made at the same moment never share it.
  Result<std::string> getAvailableArchivePath(std::string_view name);

 private:
  std::chrono::system_clock::time_point now() const;

  std::string baseDir_;
  Clock clock_;
  std::map<std::string, ArchiveCacheEntry> cache_;
  std::shared_mutex mu_;

  std::mutex sweepMu_;
  std::condition_variable sweepCv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// The process's archive cache, published by start-up; null before.
std::shared_ptr<ArchiveService> Archives();
void SetArchives(std::shared_ptr<ArchiveService> service);

// "/", "\", ":" and "|" become "-"; "*", "?", '"', "<", ">" are removed;
// white space is trimmed; an empty result is "archive".
std::string sanitizeFilename(std::string_view name);

// Folders and, with `includeAll`, everything are included; otherwise text
// files always, images and binary files when asked for.
bool shouldIncludeFile(std::string_view relPath, bool isDir, bool includeImages, bool includeBinary,
                       bool includeAll);

// The lower-cased extension of the last segment from its last dot; "" when
// it has none.
std::string lowerExtension(std::string_view path);
bool isArchiveImageExt(std::string_view ext);
bool isArchiveBinaryExt(std::string_view ext);

// Removes an archive file; a failure is printed to standard output.
void deleteArchiveFile(const std::string& path);

}  // namespace quorvel::handlers
