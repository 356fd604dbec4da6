#include "internal/versions/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "internal/versions/errors.h"

namespace quorvel::versions {

namespace {

Result<std::string> serviceAbsolute(const std::string& root) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  if (ec) return fail(sysError(ec.value(), "absolute path of " + root));
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Service::~Service() = default;

std::string Service::storeDir() const { return root_ + "/" + std::string(kStoreDirName); }

Result<std::shared_ptr<Service>> Service::Open(const std::string& rootIn) {
  // libgit2's start-up parses the system's certificate bundle (several
  // milliseconds); it runs while the library is locked and swept, and
  // opening the repository waits for it.
  std::jthread init(gitInit);
  auto root = serviceAbsolute(rootIn);
  if (!root) return fail(root.error());
  auto lock = acquireLock(*root);
  if (!lock) return fail(lock.error());
  std::shared_ptr<Service> s(new Service(*root));
  s->lock_ = std::move(*lock);
  auto bail = [&](Error e) -> Result<std::shared_ptr<Service>> {
    (void)s->lock_.release();
    return fail(std::move(e));
  };
  if (auto st = sweepTemporaryRepositories(s->root_); !st) return bail(st.error());
  if (auto st = sweepTemporaryFiles(s->root_); !st) return bail(st.error());
  sweepPreviewDirectories(s->root_);
  if (auto st = s->openRepositoryLocked(); !st) {
    if (st.error().is(kForeignStore))
      s->foreign_ = true;
    else if (!st.error().is(kNoRepository))
      return bail(st.error());
  }
  return s;
}

std::shared_ptr<Service> Service::recoveryInstance(const std::string& storeDir) {
  gitInit();
  std::string dir = storeDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string root = std::filesystem::path(dir).parent_path().string();
  return std::shared_ptr<Service>(new Service(root));
}

Status Service::openRepositoryLocked() {
  std::string dir = storeDir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(Error(kNoRepository));
    return fail(sysError(errno, "stat " + dir));
  }
  if (auto own = checkOwnership(dir); !own) return own;
  auto repo = GitRepo::open(dir);
  if (!repo) return fail(repo.error());
  repo_ = std::move(*repo);
  return {};
}

Status Service::Close() {
  std::lock_guard w(writeMu_);
  std::optional<Error> first;
  if (auto st = flushCacheLocked(); !st) first = st.error();
  closeAllPreviews();
  {
    std::unique_lock lk(mu_);
    repo_.reset();
    closed_ = true;
  }
  if (auto st = lock_.release(); !st && !first) first = st.error();
  if (first) return fail(*first);
  return {};
}

bool Service::Foreign() const {
  std::shared_lock lk(mu_);
  return foreign_;
}

std::shared_ptr<GitRepo> Service::Repository() const {
  std::shared_lock lk(mu_);
  return repo_;
}

Status Service::writable() const {
  std::shared_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  if (foreign_) return fail(Error(kForeignStore));
  return {};
}

Status Service::ensureStoreLocked() {
  {
    std::shared_lock lk(mu_);
    if (repo_) return {};
  }
  if (auto st = EnsureRepository(root_); !st) return st;
  return refreshRepository();
}

Status Service::refreshRepository() {
  std::unique_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  if (repo_) return {};
  return openRepositoryLocked();
}

Status Service::reopenRepository() {
  std::unique_lock lk(mu_);
  if (closed_) return fail(Error(kServiceClosed));
  repo_.reset();
  return openRepositoryLocked();
}

Status Service::BeginSwitch() {
  std::lock_guard lk(busyMu_);
  if (repacking_ || switching_) return fail(Error(kLibraryBusy));
  switching_ = true;
  return {};
}

void Service::EndSwitch() {
  std::lock_guard lk(busyMu_);
  switching_ = false;
}

bool Service::switchPending() {
  std::lock_guard lk(busyMu_);
  return switching_;
}

Status Service::beginMaintenance() {
  std::lock_guard lk(busyMu_);
  if (repacking_ || switching_) return fail(Error(kLibraryBusy));
  repacking_ = true;
  return {};
}

void Service::endMaintenance() {
  std::lock_guard lk(busyMu_);
  repacking_ = false;
}

bool Service::previewsClosed() const {
  std::lock_guard lk(previewMu_);
  return previewClosed_;
}

std::shared_ptr<SecretStore> Service::secrets() const {
  std::lock_guard lk(secretsMu_);
  return secrets_;
}

void Service::setSecrets(std::shared_ptr<SecretStore> s) {
  std::lock_guard lk(secretsMu_);
  secrets_ = std::move(s);
}

}  // namespace quorvel::versions
