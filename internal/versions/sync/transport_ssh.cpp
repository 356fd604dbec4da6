// Smart SSH through the system `ssh`, as the git command runs it. The
// child runs in a process group of its own; it is ended with its group at
// the transfer's deadline and whenever the stream is freed, and always
// reaped.
#include <dirent.h>
#include <fcntl.h>
#include <git2/sys/credential.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "internal/versions/sync/transport_impl.h"

namespace quorvel::versions::transport {

namespace ssh_impl {

struct SshTarget {
  std::string host, port, path, user;
};

// ssh://[user@]host[:port]/path and host:path (a user part is refused by
// the registry; one written here is still honoured by ssh).
std::optional<SshTarget> parseTarget(const std::string& url) {
  SshTarget t;
  std::string rest;
  auto sep = url.find("://");
  if (sep != std::string::npos) {
    rest = url.substr(sep + 3);
    auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string authority = rest.substr(0, slash);
    t.path = rest.substr(slash);
    if (t.path.rfind("/~", 0) == 0) t.path = t.path.substr(1);  // a home-relative path, as git reads it
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      t.user = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string::npos) return std::nullopt;
      t.host = authority.substr(1, close - 1);
      if (close + 1 < authority.size() && authority[close + 1] == ':') t.port = authority.substr(close + 2);
    } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
      t.host = authority.substr(0, colon);
      t.port = authority.substr(colon + 1);
    } else {
      t.host = authority;
    }
  } else {
    auto colon = url.find(':');
    if (colon == std::string::npos) return std::nullopt;
    t.host = url.substr(0, colon);
    t.path = url.substr(colon + 1);
    if (auto at = t.host.rfind('@'); at != std::string::npos) {
      t.user = t.host.substr(0, at);
      t.host = t.host.substr(at + 1);
    }
  }
  // A host or user that ssh would read as an option is never passed on.
  if (t.host.empty() || t.host.front() == '-' || (!t.user.empty() && t.user.front() == '-') || t.path.empty())
    return std::nullopt;
  for (char c : t.port)
    if (c < '0' || c > '9') return std::nullopt;
  return t;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct SshSub;

struct SshStream {
  git_smart_subtransport_stream parent{};
  SshSub* sub = nullptr;
  pid_t pid = -1;
  int in = -1;   // our end of the child's standard input (a socket: no SIGPIPE)
  int out = -1;  // the child's standard output
  int err = -1;  // the child's standard error
  std::string errText;
  std::string host;
  Context::Clock::time_point lastActivity{};
  bool exited = false;
  int status = 0;
  bool listing = false;  // the receive-pack listing is being read
};

Result<std::unique_ptr<ReceivePackRequest>> receivePack(SshSub* sub);

struct SshSub {
  SshSub() {
    carrier.exchange = [this] { return receivePack(this); };
  }
  git_smart_subtransport parent{};
  git_transport* owner = nullptr;
  Budget budget;
  SshStream* current = nullptr;
  ReceivePackCarrier carrier;

  static int action(git_smart_subtransport_stream** out, git_smart_subtransport* t, const char* url,
                    git_smart_service_t action);
  static int close(git_smart_subtransport* t);
};

void drainErr(SshStream* s) {
  if (s->err < 0) return;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(s->err, buf, sizeof buf);
    if (n > 0) {
      if (s->errText.size() < 8192) s->errText.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      ::close(s->err);
      s->err = -1;
    }
    return;
  }
}

void endChild(SshStream* s, bool kill) {
  if (s->pid <= 0 || s->exited) return;
  if (kill) {
    ::kill(-s->pid, SIGKILL);
    ::kill(s->pid, SIGKILL);
  }
  if (::waitpid(s->pid, &s->status, 0) == s->pid) s->exited = true;
}

// ssh's own words for a failure, last line first-class.
std::string lastLine(std::string t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  auto nl = t.rfind('\n');
  std::string last = nl == std::string::npos ? t : t.substr(nl + 1);
  if (!last.empty() && last.back() == '\r') last.pop_back();
  return last;
}

std::string sshComplaint(SshStream* s) {
  drainErr(s);
  return lastLine(s->errText);
}

// ssh's last line, read as the failure it names.
int sshFailure(std::string said, const std::string& host) {
  std::string lowerSaid;
  for (char c : said) lowerSaid.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lowerSaid.find("permission denied") != std::string::npos)
    return failWith("ssh: authentication failed at " + host + ": " + said);
  if (lowerSaid.find("could not resolve hostname") != std::string::npos)
    return failWith("ssh: no such host: " + host);
  if (lowerSaid.find("connection refused") != std::string::npos ||
      lowerSaid.find("connection timed out") != std::string::npos)
    return failWith("ssh: connection to " + host + " failed: " + said);
  if (lowerSaid.find("does not appear to be a git repository") != std::string::npos ||
      lowerSaid.find("not a git repository") != std::string::npos ||
      lowerSaid.find("no such file or directory") != std::string::npos)
    return failWith("ssh: repository not found at " + host + ": " + said);
  if (said.empty()) said = "ssh ended without a word";
  return failWith("ssh: " + said);
}

int childFailure(SshStream* s) { return sshFailure(sshComplaint(s), s->host); }

int streamRead(git_smart_subtransport_stream* st, char* buf, size_t size, size_t* got) {
  auto* s = reinterpret_cast<SshStream*>(st);
  *got = 0;
  for (;;) {
    std::string stop = s->sub->budget.stopReason(s->host, s->lastActivity);
    if (!stop.empty()) {
      endChild(s, true);
      return failWith(stop, stop.rfind("connection timed out", 0) == 0);
    }
    pollfd fds[2] = {{s->out, POLLIN, 0}, {s->err, POLLIN, 0}};
    int n = ::poll(fds, s->err >= 0 ? 2 : 1, 200);
    if (n < 0 && errno != EINTR) return failWith(std::string("ssh: poll: ") + std::strerror(errno));
    if (n <= 0) continue;
    if (s->err >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) drainErr(s);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(s->out, buf, size);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return failWith(std::string("ssh: read: ") + std::strerror(errno));
      if (r == 0) {
        // The child closed its output: it is ending. Its status tells a
        // clean end from a failure.
        endChild(s, false);
        if (s->exited && WIFEXITED(s->status) && WEXITSTATUS(s->status) == 0) return 0;
        return childFailure(s);
      }
      s->lastActivity = Context::Clock::now();
      *got = static_cast<size_t>(r);
      if (s->listing) s->sub->carrier.keep(buf, *got);
      return 0;
    }
  }
}

int streamWrite(git_smart_subtransport_stream* st, const char* data, size_t len) {
  auto* s = reinterpret_cast<SshStream*>(st);
  while (len > 0) {
    std::string stop = s->sub->budget.stopReason(s->host, s->lastActivity);
    if (!stop.empty()) {
      endChild(s, true);
      return failWith(stop, stop.rfind("connection timed out", 0) == 0);
    }
    // What ssh says meanwhile is taken in, so that it never waits on us
    // while we wait on it.
    pollfd fds[2] = {{s->in, POLLOUT, 0}, {s->err, POLLIN, 0}};
    int n = ::poll(fds, s->err >= 0 ? 2 : 1, 200);
    if (n < 0 && errno != EINTR) return failWith(std::string("ssh: poll: ") + std::strerror(errno));
    if (n <= 0) continue;
    if (s->err >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) drainErr(s);
    if (!(fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
    ssize_t w = ::send(s->in, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w < 0) {
      endChild(s, false);
      return childFailure(s);
    }
    data += w;
    len -= static_cast<size_t>(w);
    s->lastActivity = Context::Clock::now();
  }
  return 0;
}

void streamFree(git_smart_subtransport_stream* st) {
  auto* s = reinterpret_cast<SshStream*>(st);
  if (s->in >= 0) ::close(s->in);
  if (s->out >= 0) ::close(s->out);
  if (s->err >= 0) ::close(s->err);
  // Everything that mattered was read; the child and anything it started
  // end with it.
  endChild(s, true);
  if (s->sub && s->sub->current == s) s->sub->current = nullptr;
  delete s;
}

// Starts `args` in a process group of its own with the given standard
// streams; -1 when it cannot. A child `tied` to us is killed by the kernel
// when the thread that started it ends, or this whole process (a kill
// included): the connection scopes that start control masters live on that
// thread and end their masters before it ends, so only our death reaches
// them this way.
pid_t spawn(std::vector<std::string> args, int in, int out, int err, bool tied = false) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (tied) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Ended before the line above took effect: nothing would kill us.
      if (::getppid() != parent) ::_exit(127);
    }
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp("ssh", argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

// Where control masters keep their folders: "/tmp/qv-ssh-<our pid>-XXXXXX".
constexpr const char* kControlDir = "/tmp";
constexpr const char* kControlFolderPrefix = "qv-ssh-";

// A control master of a connection scope: `ssh -M -N`, our child, its
// socket and its standard error in a private folder.
struct Master {
  pid_t pid = -1;
  std::string dir;
  std::string socket() const { return dir + "/m"; }
  std::string errFile() const { return dir + "/err"; }
};

void endMaster(Master& m) {
  if (m.pid > 0) {
    ::kill(-m.pid, SIGTERM);
    ::kill(m.pid, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 200 && !reaped; ++i) {
      if (::waitpid(m.pid, &status, WNOHANG) == m.pid) reaped = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!reaped) {
      ::kill(-m.pid, SIGKILL);
      ::kill(m.pid, SIGKILL);
      ::waitpid(m.pid, &status, 0);
    }
    m.pid = -1;
  }
  if (!m.dir.empty()) {
    ::unlink(m.socket().c_str());
    ::unlink(m.errFile().c_str());
    ::rmdir(m.dir.c_str());
    m.dir.clear();
  }
}

std::string readSmallFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while (out.size() < 8192 && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Whether the control folder `name` (in kControlDir) belongs to no running
// process: its owner's pid is in the name; a folder named before pids were
// (no pid) is taken as abandoned once it is an hour old, far beyond any
// operation's connection.
bool controlFolderAbandoned(const std::string& name, const struct stat& st) {
  std::string rest = name.substr(std::strlen(kControlFolderPrefix));
  auto dash = rest.find('-');
  bool named = dash != std::string::npos && dash > 0 &&
               rest.find_first_not_of("0123456789") == dash;
  if (!named) return ::time(nullptr) - st.st_mtime > 3600;
  long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace ssh_impl
}  // namespace quorvel::versions::transport

namespace quorvel::versions {

void sweepStaleSshControlFolders() {
  using namespace transport::ssh_impl;
  DIR* d = ::opendir(kControlDir);
  if (!d) return;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d))
    if (std::strncmp(e->d_name, kControlFolderPrefix, std::strlen(kControlFolderPrefix)) == 0)
      names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    const std::string dir = std::string(kControlDir) + "/" + name;
    struct stat st {};
    // Only real folders of this user: another user's are none of ours.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (!controlFolderAbandoned(name, st)) continue;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (DIR* inner = ::fdopendir(fd)) {
      std::vector<std::string> entries;
      while (auto* e = ::readdir(inner))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.emplace_back(e->d_name);
      for (const auto& e : entries) ::unlinkat(::dirfd(inner), e.c_str(), 0);
      ::closedir(inner);
    } else {
      ::close(fd);
    }
    if (::rmdir(dir.c_str()) == 0)
      log::printf("Версии: удалена папка {} соединения SSH, оставшаяся от завершённого процесса", dir);
  }
}

struct SshConnectionScope::Masters {
  std::map<std::string, transport::ssh_impl::Master> byTarget;  // "user@host:port"
  // Receive-pack sessions started beside another one to the same
  // repository ("user@host:port path"), for the push that follows; taken by
  // it, or ended with the scope.
  bool readyNextPush = false;
  std::map<std::string, transport::ssh_impl::SshStream*> spares;
};

namespace {
thread_local SshConnectionScope::Masters* tMasters = nullptr;
}  // namespace

SshConnectionScope::SshConnectionScope() {
  if (tMasters) return;
  owned_ = new Masters;
  tMasters = owned_;
}

void SshConnectionScope::readyNextPush() {
  if (tMasters) tMasters->readyNextPush = true;
}

SshConnectionScope::~SshConnectionScope() {
  if (!owned_) return;
  for (auto& [key, s] : owned_->spares) transport::ssh_impl::streamFree(&s->parent);
  for (auto& [key, m] : owned_->byTarget) transport::ssh_impl::endMaster(m);
  tMasters = nullptr;
  delete owned_;
}

}  // namespace quorvel::versions

namespace quorvel::versions::transport {

namespace ssh_impl {

// The control socket of the scope's connection to the target, the master
// started first when there is none yet; empty (with the library's error
// set) when it cannot be reached.
std::string masterSocket(SshSub* sub, const std::string& key, const std::string& host,
                         const std::vector<std::string>& options) {
  auto& masters = tMasters->byTarget;
  if (auto it = masters.find(key); it != masters.end()) {
    struct stat st {};
    int status = 0;
    pid_t ended = ::waitpid(it->second.pid, &status, WNOHANG);
    if (ended == 0 && ::lstat(it->second.socket().c_str(), &st) == 0) return it->second.socket();
    // The master went (the server closed the connection): a new one.
    if (ended == it->second.pid) it->second.pid = -1;
    endMaster(it->second);
    masters.erase(it);
  }
  static std::once_flag swept;
  std::call_once(swept, [] { sweepStaleSshControlFolders(); });
  Master m;
  // Short (a socket path is limited to about 100 bytes), and naming our
  // process, so that a later start can tell a folder whose owner is gone.
  std::string tmpl = std::string(kControlDir) + "/" + kControlFolderPrefix + std::to_string(::getpid()) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    failWith(std::string("ssh: temporary folder: ") + std::strerror(errno));
    return "";
  }
  m.dir = tmpl;
  int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int err = ::open(m.errFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-M", "-N", "-o", "ControlPersist=no", "-o", "ControlPath=" + m.socket(), "--", host});
  if (nul >= 0 && err >= 0) m.pid = spawn(args, nul, nul, err, true);
  int spawnErr = errno;
  if (nul >= 0) ::close(nul);
  if (err >= 0) ::close(err);
  if (m.pid < 0) {
    endMaster(m);
    failWith(std::string("ssh: start: ") + std::strerror(spawnErr));
    return "";
  }
  auto started = Context::Clock::now();
  for (;;) {
    struct stat st {};
    if (::lstat(m.socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) break;
    int status = 0;
    if (::waitpid(m.pid, &status, WNOHANG) == m.pid) {
      m.pid = -1;
      std::string said = lastLine(readSmallFile(m.errFile()));
      endMaster(m);
      sshFailure(said, host);
      return "";
    }
    std::string stop = sub->budget.stopReason(host, started);
    if (!stop.empty()) {
      endMaster(m);
      failWith(stop, stop.rfind("connection timed out", 0) == 0);
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string socket = m.socket();
  masters.emplace(key, std::move(m));
  return socket;
}

SshStream* launch(SshSub* sub, std::vector<std::string> args, const std::string& host, bool listing);

int startChild(SshSub* sub, const std::string& url, git_smart_service_t action, SshStream** out) {
  auto target = parseTarget(url);
  if (!target) return failWith("not an ssh address the store can use");
  // The user name: the address's own, else the server's stored one.
  std::string user = target->user;
  if (user.empty()) {
    git_credential* c = nullptr;
    int rc = git_transport_smart_credentials(&c, sub->owner, nullptr, GIT_CREDENTIAL_USERNAME);
    if (rc == 0 && c) {
      if (c->credtype == GIT_CREDENTIAL_USERNAME) {
        user = reinterpret_cast<git_credential_username*>(c)->username;
      } else if (c->credtype == GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
        git_credential_free(c);
        return failWith("an SSH server takes no password: the SSH agent and keys are used");
      }
      git_credential_free(c);
    }
    if (!user.empty() && user.front() == '-') return failWith("not an ssh user name the store can use");
  }
  const char* svc = (action == GIT_SERVICE_UPLOADPACK_LS || action == GIT_SERVICE_UPLOADPACK) ? "git-upload-pack"
                                                                                               : "git-receive-pack";
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  long connectS = std::max<long long>(1, std::min<long long>(sub->budget.limits.connect.count(), sub->budget.leftMs()) / 1000);
  std::vector<std::string> args = {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                                   "-o", "ConnectTimeout=" + std::to_string(connectS)};
  if (!home.empty()) {
    args.insert(args.end(), {"-o", "UserKnownHostsFile=" + home + "/.ssh/known_hosts"});
    if (isFile(home + "/.ssh/config")) args.insert(args.end(), {"-F", home + "/.ssh/config"});
    for (const char* k : {"id_ed25519", "id_ecdsa", "id_rsa", "id_ed25519_sk", "id_ecdsa_sk"})
      if (isFile(home + "/.ssh/" + k)) args.insert(args.end(), {"-i", home + "/.ssh/" + k});
  }
  if (!target->port.empty()) args.insert(args.end(), {"-p", target->port});
  if (!user.empty()) args.insert(args.end(), {"-l", user});
  const std::string repoKey = user + "@" + target->host + ":" + target->port + " " + target->path;
  const bool push = action == GIT_SERVICE_RECEIVEPACK_LS;
  if (tMasters && push) {
    // A session readied for this push while the one before it ran.
    auto& spares = tMasters->spares;
    if (auto it = spares.find(repoKey); it != spares.end()) {
      SshStream* s = it->second;
      spares.erase(it);
      int status = 0;
      if (::waitpid(s->pid, &status, WNOHANG) == 0) {
        s->sub = sub;
        s->parent.subtransport = &sub->parent;
        s->lastActivity = Context::Clock::now();
        *out = s;
        return 0;
      }
      s->exited = true;
      s->status = status;
      streamFree(&s->parent);
    }
  }
  if (tMasters) {
    // Within a connection scope the session rides on the scope's master.
    std::string socket = masterSocket(sub, user + "@" + target->host + ":" + target->port, target->host, args);
    if (socket.empty()) return -1;
    args.insert(args.end(), {"-o", "ControlMaster=no", "-S", socket});
  }
  args.push_back("--");
  args.push_back(target->host);
  args.push_back(std::string(svc) + " " + shellQuote(target->path));

  SshStream* s = launch(sub, args, target->host, push);
  if (!s) return -1;
  if (tMasters && push && std::exchange(tMasters->readyNextPush, false)) {
    // The next push to this repository (the catalogue's after the books')
    // finds its session started and listed, not waiting for the server.
    if (SshStream* spare = launch(sub, std::move(args), target->host, push)) {
      spare->sub = nullptr;
      tMasters->spares[repoKey] = spare;
    } else {
      git_error_clear();
    }
  }
  *out = s;
  return 0;
}

// Starts one session (`args`, ssh's whole command line) as a stream of
// `sub`; none (with the library's error set) when it cannot.
SshStream* launch(SshSub* sub, std::vector<std::string> args, const std::string& host, bool listing) {
  int inPair[2], outPipe[2], errPipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) {
    failWith(std::string("ssh: socketpair: ") + std::strerror(errno));
    return nullptr;
  }
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(inPair[0]);
    ::close(inPair[1]);
    failWith(std::string("ssh: pipe: ") + std::strerror(errno));
    return nullptr;
  }
  pid_t pid = spawn(std::move(args), inPair[1], outPipe[1], errPipe[1]);
  int spawnErr = errno;
  ::close(inPair[1]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(inPair[0]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    failWith(std::string("ssh: fork: ") + std::strerror(spawnErr));
    return nullptr;
  }
  ::fcntl(errPipe[0], F_SETFL, ::fcntl(errPipe[0], F_GETFL) | O_NONBLOCK);
  auto* s = new SshStream;
  s->parent.subtransport = &sub->parent;
  s->parent.read = streamRead;
  s->parent.write = streamWrite;
  s->parent.free = streamFree;
  s->sub = sub;
  s->pid = pid;
  s->in = inPair[0];
  s->out = outPipe[0];
  s->err = errPipe[0];
  s->host = host;
  s->lastActivity = Context::Clock::now();
  s->listing = listing;
  return s;
}

// Whether `answer` holds pkt-lines up to a flush packet: the server's
// whole report, whatever it still does after (its housekeeping) before the
// session ends.
bool endsAtFlush(const std::string& answer) {
  size_t pos = 0;
  while (pos + 4 <= answer.size()) {
    unsigned len = 0;
    for (size_t i = 0; i < 4; ++i) {
      char c = answer[pos + i];
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v < 0) return false;
      len = len * 16 + unsigned(v);
    }
    if (len == 0) return true;
    if (len < 4) return false;
    pos += len;
  }
  return false;
}

// A receive-pack request on the session that listed: each piece is
// written as it comes, and the answer is read up to its closing flush (or
// the session's end).
class SshReceivePack : public ReceivePackRequest {
 public:
  explicit SshReceivePack(SshSub* sub) : sub_(sub) {}

  Status write(std::string_view piece) override {
    SshStream* s = sub_->current;
    if (!s) return fail(Error("the ssh session of the listing is gone"));
    if (streamWrite(&s->parent, piece.data(), piece.size()) != 0) return fail(transferError(-1));
    return {};
  }

  Result<std::string> finish() override {
    SshStream* s = sub_->current;
    if (!s) return fail(Error("the ssh session of the listing is gone"));
    std::string answer;
    char buf[1 << 16];
    for (;;) {
      size_t got = 0;
      if (streamRead(&s->parent, buf, sizeof buf, &got) != 0) return fail(transferError(-1));
      if (got == 0) return answer;
      answer.append(buf, got);
      if (endsAtFlush(answer)) return answer;
    }
  }

 private:
  SshSub* sub_;
};

Result<std::unique_ptr<ReceivePackRequest>> receivePack(SshSub* sub) {
  SshStream* s = sub->current;
  if (!s || s->exited) return fail(Error("the ssh session of the listing is gone"));
  s->listing = false;
  return std::unique_ptr<ReceivePackRequest>(std::make_unique<SshReceivePack>(sub));
}

int SshSub::action(git_smart_subtransport_stream** out, git_smart_subtransport* t, const char* url,
                   git_smart_service_t action) {
  auto* sub = reinterpret_cast<SshSub*>(t);
  // One connection carries the listing and the transfer that follows it.
  if ((action == GIT_SERVICE_UPLOADPACK || action == GIT_SERVICE_RECEIVEPACK) && sub->current) {
    *out = &sub->current->parent;
    return 0;
  }
  SshStream* s = nullptr;
  if (startChild(sub, url, action, &s) != 0) return -1;
  sub->current = s;
  *out = &s->parent;
  return 0;
}

int SshSub::close(git_smart_subtransport* t) {
  auto* sub = reinterpret_cast<SshSub*>(t);
  if (sub->current) streamFree(&sub->current->parent);
  return 0;
}

}  // namespace ssh_impl

int sshTransport(git_transport** out, git_remote* owner, void*) {
  return smartTransport<ssh_impl::SshSub>(out, owner, false);
}

}  // namespace quorvel::versions::transport
