/*
 * Streams one archive into a fresh temporary file and hands over its path once byte count and
 * SHA-256 match the declared ones. FetchArchive checks the reference, arms a stallWatchdog, then
 * lets httpGet push body pieces through a sink that creates the file, counts, writes, hashes and
 * reports progress. A second thread inside the watchdog cancels the transfer's context when the
 * pieces stop coming. It is stopped before the outcome is judged, so downloadFailure can work out
 * what ended the request. TempFile owns the file until release, so an early return deletes it.
 */
#include "internal/update/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <strings.h>

#include "core/files.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/update/errors.h"
#include "internal/update/manifest.h"
#include "internal/update/transport.h"

namespace quorvel::update {

stallWatchdog::stallWatchdog(std::chrono::milliseconds timeout, std::function<void()> onStall)
    : timeout_(timeout), onStall_(std::move(onStall)), due_(std::chrono::steady_clock::now() + timeout) {
  // The thread starts in the constructor body, after the members it reads are initialised. Because
  // due_ may move while it sleeps, it compares the clock with due_ after each wake-up, which also
  // covers spurious ones.
  timer_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (std::chrono::steady_clock::now() >= due_) {
        bool expected = false;
        if (fired_.compare_exchange_strong(expected, true)) {
          // The lock is dropped for the callback so that it may call reset or stop, which take
          // mu_, without deadlock.
          lock.unlock();
          onStall_();
          lock.lock();
        }
        return;
      }
      cv_.wait_until(lock, due_);
    }
  });
}

stallWatchdog::~stallWatchdog() { stop(); }

void stallWatchdog::reset() {
  std::lock_guard lock(mu_);
  due_ = std::chrono::steady_clock::now() + timeout_;
  cv_.notify_all();
}

void stallWatchdog::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // A callback that calls stop runs on the timer thread, which must not join itself. After a join
  // timer_ is no longer joinable, so the destructor's second stop has nothing to wait for.
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
}

std::string hexLower(const unsigned char* bytes, size_t len) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

namespace {

// "1m0s", "20m0s", "250ms": durations as the log reads them.
std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  auto h = ms / 3600000, m = ms / 60000 % 60;
  double s = static_cast<double>(ms % 60000) / 1000.0;
  std::string out;
  if (h) out += std::to_string(h) + "h";
  // Minutes appear whenever hours do, even at zero: 3600000 ms gives "1h0m0s", 90000 ms "1m30s"
  // and 1500 ms "1.5s".
  if (h || m) out += std::to_string(m) + "m";
  out += fmt::format("{}s", s);
  return out;
}

// The temporary archive: removed on every way out unless released.
struct TempFile {
  std::string path;
  int fd = -1;
  TempFile() = default;
  // The source is left with an empty path and fd -1, so its destructor neither closes nor unlinks
  // what has moved on.
  TempFile(TempFile&& o) noexcept : path(std::exchange(o.path, {})), fd(std::exchange(o.fd, -1)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  std::string release() {
    std::string p = std::move(path);
    path.clear();
    return p;
  }
};

Result<TempFile> createTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = randomHex(8);
    if (!suffix) return fail(suffix.error());
    TempFile t;
    t.path = dir + "/.tmp-" + *suffix;
    // O_EXCL makes the open fail if the name is taken, so an existing file is not overwritten; a
    // clash draws a new suffix, up to 16 tries.
    t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (t.fd >= 0) return t;
    int e = errno;
    // The file of that name is not ours: forgetting the path stops ~TempFile from unlinking it.
    t.path.clear();
    if (e != EEXIST) return fail(sysError(e, "open " + dir + "/.tmp-" + *suffix));
  }
  return fail(Error("no free temporary name"));
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}


// Why a request or a read failed, most telling first.
Error downloadFailure(const Context& caller, const Context& withDeadline, const stallWatchdog& dog,
                      std::chrono::milliseconds stall, std::chrono::milliseconds deadline, const std::string& url,
                      const Error& err) {
  // A stall is asked about first because the watchdog merely cancels the transfer's context, which
  // by itself would read as an ordinary cancellation.
  if (dog.stalled())
    return Error(kStalled).rewrap(
        fmt::format("update: download {}: {}: no data for {}", url, kStalled.text, durationText(stall)));
  if (caller.done()) {
    Error cause = caller.err();
    return wrapf(cause, "update: download {}: {}", url, cause.message());
  }
  if (withDeadline.done() && is(withDeadline.err(), kDeadlineExceeded)) {
    Error cause = withDeadline.err();
    return wrapf(cause, "update: download {}: overall deadline {} exceeded: {}", url, durationText(deadline),
                 cause.message());
  }
  return wrapf(err, "update: download {}: {}", url, err.message());
}

}  // namespace

Result<std::string> FetchArchive(const Context& ctx, const std::string& url, const std::string& sha256,
                                 int64_t size, const std::string& dir, std::chrono::milliseconds stall,
                                 std::chrono::milliseconds deadline, const Progress& progress,
                                 std::string_view runningVersion) {
  if (auto st = validateFileRef(url, sha256, size); !st)
    return fail(wrapf(st.error(), "update: download: invalid archive reference: {}", st.error().message()));
  if (stall <= std::chrono::milliseconds::zero()) stall = kDefaultStall;
  if (deadline <= std::chrono::milliseconds::zero()) deadline = kDefaultDeadline;

  // Nested contexts keep the causes apart: a stall cancels only dl, the deadline ends withDeadline
  // and dl, and the caller's cancellation reaches both from ctx.
  const Context withDeadline = ctx.withTimeout(deadline);
  const Context dl = withDeadline.withCancel();
  // Armed before the request: the limit also covers the wait for the reply.
  stallWatchdog dog(stall, [dl] { dl.cancel(); });

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
    return fail(errorf("update: download {}: sha256 unavailable", url));

  std::optional<TempFile> file;
  std::optional<Error> createError;
  int64_t received = 0;
  auto sink = [&](std::string_view chunk) -> Status {
    if (!file) {
      // Created on the first byte of a 200 reply, so a refused request
      // leaves nothing behind.
      auto made = createTemp(dir);
      if (!made) {
        createError = wrapf(made.error(), "update: download {}: create temp file: {}", url, made.error().message());
        return fail(*createError);
      }
      file.emplace(std::move(*made));
    }
    if (!dog.stalled()) dog.reset();
    received += static_cast<int64_t>(chunk.size());
    // Checked before the write, so the file cannot outgrow the declared size: with size 100 and 90
    // received, a piece of 20 makes 110 and is refused.
    if (received > size)
      return fail(errorf("update: download {}: server sent more than the declared {} bytes", url, size));
    if (auto st = writeAll(file->fd, chunk, file->path); !st)
      return fail(wrapf(st.error(), "update: download {}: write temp file: {}", url, st.error().message()));
    EVP_DigestUpdate(hash.get(), chunk.data(), chunk.size());
    if (progress) progress(received, size);
    return {};
  };

  // The sink's errors already carry the "update: download" prefix, so they are kept aside and
  // returned as they are, past downloadFailure.
  Error sinkError;
  bool sinkFailed = false;
  const std::string agent = userAgentFor(runningVersion.empty() ? std::string_view(buildinfo::Version) : runningVersion);
  auto status = httpGet(dl, url, agent, [&](std::string_view chunk) -> Status {
    auto st = sink(chunk);
    if (!st) {
      sinkError = st.error();
      sinkFailed = true;
    }
    return st;
  });
  // Joining the timer thread settles stalled() before downloadFailure reads it.
  dog.stop();
  if (sinkFailed) return fail(sinkError);
  if (!status) {
    // A body cut short is judged by its size below, like any other end.
    if (!is(status.error(), kBodyCut)) return fail(downloadFailure(ctx, withDeadline, dog, stall, deadline, url, status.error()));
  } else if (*status != 200) {
    return fail(downloadFailure(ctx, withDeadline, dog, stall, deadline, url,
                                Error("server returned " + statusText(*status))));
  }
  if (received != size)
    return fail(errorf("update: download {}: received {} bytes, want {}", url, received, size));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned mdLen = 0;
  EVP_DigestFinal_ex(hash.get(), md, &mdLen);
  const std::string got = hexLower(md, mdLen);
  if (strcasecmp(got.c_str(), sha256.c_str()) != 0)
    return fail(errorf("update: download {}: sha256 {}, want {}", url, got, sha256));
  // validateFileRef demanded a size of at least 1, so equal counts mean the sink ran and file
  // holds a value.
  int fd = file->fd;
  // Cleared before close so that the destructor cannot close the same number again; after a failed
  // close the file is still unlinked, since path is kept.
  file->fd = -1;
  if (::close(fd) != 0) {
    Error e = sysError(errno, "close " + file->path);
    return fail(wrapf(e, "update: download {}: close temp file: {}", url, e.message()));
  }
  return file->release();
}

}  // namespace quorvel::update
