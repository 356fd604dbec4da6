/*
 * Runs real git servers as child processes inside a temporary folder, and small socket servers
 * that misbehave on purpose. Starting the git servers means writing keys and configuration into
 * that folder, launching the children and then waiting until their ports open; the URL methods are
 * useful only after that. A failed step returns null with the reason in `why`, and dropping the
 * half-built object ends the children already started. The socket servers run inside the test
 * process on threads of their own, and ScopedEnv changes that process's environment for a while.
 */
#include "tests/support/git_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

namespace quorvel::testing {

namespace {

// Gives the command up to 60 seconds and counts only exit code 0 as success. On failure the
// program's error output goes into `why`, which may be null here.
bool run(const std::vector<std::string>& argv, std::string* why, const std::vector<std::string>& env = {}) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.env = env;
  auto r = runProcess(spec, std::chrono::seconds(60));
  if (r.exitCode == 0) return true;
  if (why) *why = argv[0] + " failed (exit " + std::to_string(r.exitCode) + "): " + r.err;
  return false;
}

// Used for a child that signals readiness by creating a file; looks every 10 ms until the timeout.
bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

bool haveProgram(const std::string& name) {
  // A name with a slash is tested as a path and PATH is not consulted.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // Walks the PATH entries: for "/usr/bin:/bin" the colon is at 8, so the second entry starts at 9
  // and, having no colon after it, ends the loop. Empty entries are skipped, though a shell would
  // read them as the current folder.
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

std::unique_ptr<GitServers> GitServers::start(std::string* why) {
  // Everything is checked before anything is launched, so a missing program costs no start-up
  // time. `why` must not be null, as it is written through directly.
  for (const char* prog : {"/usr/sbin/lighttpd", "/usr/sbin/sshd", "/usr/bin/ssh-agent", "/usr/bin/python3",
                           "/usr/bin/openssl", "/usr/lib/git-core/git-http-backend"}) {
    if (!haveProgram(prog)) {
      *why = std::string(prog) + " is not installed (scripts/setup.sh installs it)";
      return nullptr;
    }
  }
  if (::geteuid() != 0) {
    *why = "sshd needs root here";
    return nullptr;
  }
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<GitServers> s(new GitServers);
  const std::string d = s->dir_.path();
  for (const char* sub : {"/repos", "/ssh", "/home", "/home/.ssh", "/tls"})
    std::filesystem::create_directories(d + sub);
  ::chmod((d + "/home").c_str(), 0700);
  ::chmod((d + "/home/.ssh").c_str(), 0700);

  s->launchHttp();

  // --- HTTPS: our own authority and a certificate for "localhost" ---
  // EC keys: made at once, where an RSA key's prime search can take most of
  // a minute on a loaded machine.
  const std::string t = d + "/tls";
  // Makes a self-signed authority, then a key and signing request for the server. -nodes leaves
  // the keys without a passphrase, so nothing stops to ask for one.
  if (!run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", t + "/ca.key", "-out",
            t + "/ca.crt", "-days", "2", "-subj", "/CN=quorvel-test-ca"},
           why) ||
      !run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", t + "/srv.key", "-out",
            t + "/srv.csr", "-subj", "/CN=localhost"},
           why))
    return nullptr;
  // The name goes in as a subjectAltName because TLS clients match the host against that. It is
  // supplied again at signing through the extension file, as the request does not carry it.
  writeText(t + "/ext.cnf", "subjectAltName=DNS:localhost\n");
  if (!run({"/usr/bin/openssl", "x509", "-req", "-in", t + "/srv.csr", "-CA", t + "/ca.crt", "-CAkey", t + "/ca.key",
            "-CAcreateserial", "-out", t + "/srv.crt", "-days", "2", "-extfile", t + "/ext.cnf"},
           why))
    return nullptr;
  // The port is picked before the launch because the child is told it as an argument; the wait at
  // the end of start() confirms that it was opened.
  s->httpsPort_ = freePort();
  s->children_.push_back(std::make_unique<Child>(
      ProcessSpec{{"/usr/bin/python3", std::string(QUORVEL_SOURCE_DIR) + "/tests/support/githttp.py", d + "/repos",
                   std::to_string(s->httpsPort_), std::string(kUser) + ":" + kPassword, t + "/srv.crt",
                   t + "/srv.key"}}));

  // --- SSH: sshd, a client key in an agent, known_hosts in the home ---
  const std::string k = d + "/ssh";
  // Two key pairs with empty passphrases: `host` identifies the server and `id` the client. An
  // empty -N also keeps ssh-keygen from prompting.
  if (!run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k + "/host"}, why) ||
      !run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k + "/id"}, why))
    return nullptr;
  // The client's public key is the only one sshd will accept, as this copy is the whole
  // authorized_keys file.
  std::filesystem::copy_file(k + "/id.pub", k + "/authorized_keys");
  s->sshPort_ = freePort();
  // Only public keys are accepted, so a client without the agent's key fails and is not asked for
  // a password. StrictModes is off because sshd would otherwise check the owner and mode of the
  // folders above authorized_keys. Root may log in by key, which matters since start() insists on
  // running as root.
  writeText(k + "/sshd_config", "Port " + std::to_string(s->sshPort_) +
                                    "\nListenAddress 127.0.0.1\nHostKey " + k + "/host\nPidFile " + k +
                                    "/sshd.pid\nAuthorizedKeysFile " + k +
                                    "/authorized_keys\nAuthenticationMethods publickey\nPasswordAuthentication no\n"
                                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                                    "PermitRootLogin prohibit-password\n"
                                    // bash sources the account's ~/.bashrc for a command sshd starts,
                                    // unless it is not the first shell; whatever that file does (a
                                    // version manager's set-up takes half a second) is not the server's.
                                    "SetEnv SHLVL=1\n");
  // Where sshd uses this as its privilege separation folder, it refuses to start without it.
  std::filesystem::create_directories("/run/sshd");
  // -D keeps sshd in the foreground, so the process held by Child is the server itself and not a
  // parent that exits after forking.
  s->children_.push_back(
      std::make_unique<Child>(ProcessSpec{{"/usr/sbin/sshd", "-D", "-e", "-f", k + "/sshd_config"}}));
  std::string hostKey = readText(k + "/host.pub");
  // Finds the second space, which ends the key and begins the comment. In "ssh-ed25519 AAAA
  // me@box" the spaces are at 11 and 16, so the first 16 characters, type and key, are kept.
  auto sp = hostKey.find(' ', hostKey.find(' ') + 1);
  // A host on a port other than 22 is looked up in known_hosts as [host]:port, so the entry has to
  // use the brackets and the chosen port.
  writeText(d + "/home/.ssh/known_hosts",
            "[127.0.0.1]:" + std::to_string(s->sshPort_) + " " + hostKey.substr(0, sp) + "\n");
  s->children_.push_back(
      std::make_unique<Child>(ProcessSpec{{"/usr/bin/ssh-agent", "-D", "-a", s->agentSocket()}}));
  // ssh-add can only talk to the agent through this socket, so it has to exist first.
  if (!waitForFile(s->agentSocket(), kStartLimit)) {
    *why = "ssh-agent did not start";
    return nullptr;
  }
  if (!run({"/usr/bin/ssh-add", "-q", k + "/id"}, why, {"SSH_AUTH_SOCK=" + s->agentSocket()})) return nullptr;

  // Waiting comes last so that the servers start up side by side.
  for (int port : {s->httpPort_, s->httpsPort_, s->sshPort_}) {
    if (!waitForPort(port, kStartLimit)) {
      *why = "a test server did not open port " + std::to_string(port);
      return nullptr;
    }
  }
  return s;
}

// lighttpd + git http-backend behind Basic auth (under /open only a push's
// POST asks for it).
void GitServers::launchHttp() {
  // Only writes the configuration and launches; each caller waits for the port itself. The repos
  // folder must already exist, because it is the document root.
  const std::string d = dir_.path();
  httpPort_ = freePort();
  writeText(d + "/users", std::string(kUser) + ":" + kPassword + "\n");
  // The empty cgi.assign pair runs the aliased backend directly as a CGI program.
  // GIT_HTTP_EXPORT_ALL serves repositories that lack a git-daemon-export-ok file. The last
  // condition matches /open/book.git/git-receive-pack but not /open/book.git/info/refs, so there
  // the listing stays open and the push itself needs the password.
  writeText(d + "/lighttpd.conf",
            "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_alias\", \"mod_cgi\", \"mod_setenv\")\n"
            "server.bind = \"127.0.0.1\"\n"
            "server.port = " + std::to_string(httpPort_) + "\n"
            "server.document-root = \"" + d + "/repos\"\n"
            "server.errorlog = \"" + d + "/lighttpd.log\"\n"
            "alias.url = ( \"/git\" => \"/usr/lib/git-core/git-http-backend\",\n"
            "              \"/open\" => \"/usr/lib/git-core/git-http-backend\" )\n"
            "auth.backend = \"plain\"\n"
            "auth.backend.plain.userfile = \"" + d + "/users\"\n"
            "$HTTP[\"url\"] =~ \"^/(git|open)\" {\n"
            "  cgi.assign = ( \"\" => \"\" )\n"
            "  setenv.set-environment = ( \"GIT_PROJECT_ROOT\" => \"" + d + "/repos\", \"GIT_HTTP_EXPORT_ALL\" => \"1\" )\n"
            "}\n"
            "$HTTP[\"url\"] =~ \"^/git|^/open/.*/git-receive-pack$\" {\n"
            "  auth.require = ( \"\" => ( \"method\" => \"basic\", \"realm\" => \"git\", \"require\" => \"valid-user\" ) )\n"
            "}\n");
  children_.push_back(std::make_unique<Child>(ProcessSpec{{"/usr/sbin/lighttpd", "-D", "-f", d + "/lighttpd.conf"}}));
}

std::unique_ptr<GitServers> GitServers::startHttp(std::string* why) {
  for (const char* prog : {"/usr/sbin/lighttpd", "/usr/lib/git-core/git-http-backend"}) {
    if (!haveProgram(prog)) {
      *why = std::string(prog) + " is not installed (scripts/setup.sh installs it)";
      return nullptr;
    }
  }
  // Makes just the repos folder. The HTTPS and SSH ports stay 0, and no keys, home or agent socket
  // are created.
  std::unique_ptr<GitServers> s(new GitServers);
  std::filesystem::create_directories(s->dir_.path() + "/repos");
  s->launchHttp();
  if (!waitForPort(s->httpPort_, kStartLimit)) {
    *why = "the HTTP git server did not open port " + std::to_string(s->httpPort_);
    return nullptr;
  }
  return s;
}

// The children end here, in the destructor's body, while dir_ and the files they use still exist;
// members are destroyed only afterwards.
GitServers::~GitServers() {
  // Each child is ended by its own pid (and its process group) and reaped.
  children_.clear();
}

void GitServers::makeRepo(const std::string& name) const {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/git", "init", "-q", "--bare", repos() + "/" + name};
  runProcess(spec);
  // The backend serves pushes only when asked to.
  spec.argv = {"/usr/bin/git", "--git-dir=" + repos() + "/" + name, "config", "http.receivepack", "true"};
  runProcess(spec);
}

std::string GitServers::httpURL(const std::string& repo) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + "/git/" + repo;
}

std::string GitServers::openHttpURL(const std::string& repo) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + "/open/" + repo;
}

std::string GitServers::httpsURL(const std::string& repo) const {
  return "https://localhost:" + std::to_string(httpsPort_) + "/" + repo;
}

// repos() follows the port directly: its leading slash separates the two and makes the path
// absolute on the server.
std::string GitServers::sshURL(const std::string& repo) const {
  return "ssh://127.0.0.1:" + std::to_string(sshPort_) + repos() + "/" + repo;
}

namespace {

// A listening TCP socket on 127.0.0.1 at a free port.
int loopbackListener(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port, which getsockname reads back after the bind. The
  // descriptor belongs to the caller.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

SilentListener::SilentListener() {
  // No accept is needed for clients to connect: the kernel completes the handshake for a listening
  // socket, and the connection then waits in the backlog.
  fd_ = loopbackListener(&port_);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

TricklingServer::TricklingServer(std::chrono::milliseconds every) : every_(every) {
  fd_ = loopbackListener(&port_);
  // Started last, since the thread uses fd_ at once.
  acceptor_ = std::thread([this] { accept(); });
}

TricklingServer::~TricklingServer() {
  // The order matters: with the acceptor joined, no further thread can be added to conns_ while it
  // is walked. Holding mu_ during the joins cannot deadlock, as trickle never takes it. The
  // listening socket is closed after its last user has gone.
  stop_ = true;
  acceptor_.join();
  std::lock_guard lk(mu_);
  for (auto& t : conns_) t.join();
  ::close(fd_);
}

void TricklingServer::accept() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit is what lets the loop see stop_ when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lk(mu_);
    conns_.emplace_back([this, c] { trickle(c); });
  }
}

void TricklingServer::trickle(int fd) {
  // The request head, read to its blank line.
  std::string head;
  char buf[4096];
  // The head may arrive in pieces, so it is collected until the blank line shows up. A client that
  // closes before that is neither answered nor counted.
  while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  if (head.find("\r\n\r\n") != std::string::npos) {
    ++requests_;
    // A ref advertisement whose first line is as long as a line can be, so
    // the client waits for all of it.
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-git-upload-pack-advertisement\r\n"
        "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfff0\r\n";
    // The first chunk holds the four digits fff0, a git line length of 65520 that includes the
    // digits, so the client still expects 65516 bytes. MSG_NOSIGNAL turns a departed client into a
    // failed send, where SIGPIPE could end the whole test process.
    bool open = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
    auto next = std::chrono::steady_clock::now();
    while (open && !stop_) {
      if (std::chrono::steady_clock::now() >= next) {
        // One chunk carrying one byte, six bytes on the wire with its framing. Anything but a full
        // send ends the loop.
        open = ::send(fd, "1\r\n#\r\n", 6, MSG_NOSIGNAL) == 6;
        // Counting from the planned time and not from now keeps the average pace despite the 10 ms
        // sleeps: with 25 ms, bytes leave at about 0, 30, 50 and 80.
        next += every_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::close(fd);
}

ScopedEnv::ScopedEnv(const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& unset) {
  // The old value is copied into a string because the pointer from getenv may not survive the
  // setenv that follows. nullopt records that the variable was not set, which differs from being
  // empty.
  auto save = [&](const std::string& k) {
    const char* v = std::getenv(k.c_str());
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  };
  for (const auto& [k, v] : set) {
    save(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  for (const auto& k : unset) {
    save(k);
    ::unsetenv(k.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // Undone in reverse so that a variable listed twice ends at its first saved value: if X was a,
  // was set to b and then unset, the saved values are a, b and the restore writes b, then a.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

}  // namespace quorvel::testing
