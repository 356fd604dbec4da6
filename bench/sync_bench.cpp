// Transfers of one book against the git command on the same data:
//   bench_sync <work folder> <files> <runs> [case]
// Starts the test git servers (folder, smart HTTP, SSH on 127.0.0.1), makes
// a library with a book of <files> chapters (~10 KB of Russian text each)
// and three versions, then for each case runs ours and git interleaved,
// <runs> times, each on its own copy of the library (copies and servers
// made before timing, then `sync`), and prints the medians:
//   push to a folder server   pushPaths   vs git push <folder store>
//   push over HTTP            pushPaths   vs git push http://...
//   push over SSH             pushPaths   vs git push ssh://...
//   fetch from a folder server FetchPaths vs git fetch <folder store> into
//                             an empty store
// Each push goes to a fresh empty server, so the whole history is sent.
// With [case] ("folder", "http", "ssh" or "fetch") only that case runs.
//
// Peak memory of a push of a book with one large file (bench/push_memory.sh):
//   bench_sync push-memory <work folder> <MB> <runs>
// Each push runs in a process of its own (`bench_sync push-one ...`, or the
// git command), to a fresh empty server, ours and git interleaved; the peak
// is the largest resident size of the process and of what it waited for.
// "idle" is the peak of our process that opens the library and pushes
// nothing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/versions/store/branch.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/remote.h"
#include "internal/versions/sync/secrets.h"
#include "internal/versions/service.h"
#include "internal/versions/sync/transport.h"
#include "tests/support/git_servers.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kBook = "Роман";

// The servers, ended by their pids on every way out.
std::unique_ptr<testing::GitServers> servers;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sync: %s\n", what.c_str());
  servers.reset();
  std::exit(1);
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) die("command failed: " + cmd);
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void writeChapters(const std::string& root, int files, unsigned seed, int every) {
  static const std::vector<std::string> words = {"тишина", "дорога", "ветер", "окно",  "память", "письмо",
                                                 "голос",  "утро",   "вечер", "река",  "город",  "сад",
                                                 "дом",    "свет",   "тень",  "зима",  "лето",   "дождь"};
  std::mt19937 rng(seed);
  for (int n = 0; n < files; ++n) {
    if (n % every != 0) continue;
    char part[64], name[64];
    std::snprintf(part, sizeof part, "Часть %03d", n / 100);
    std::snprintf(name, sizeof name, "Глава %03d.md", n % 100);
    std::string dir = root + "/" + kBook + "/" + part;
    fs::create_directories(dir);
    std::string text;
    while (text.size() < 10000) {
      for (int w = 0; w < 12; ++w) text += (w ? " " : "") + words[rng() % words.size()];
      text += ".\n";
    }
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
}

std::shared_ptr<versions::Service> openLibrary(const std::string& root) {
  auto svc = versions::Service::Open(root);
  if (!svc) die("open " + root + ": " + svc.error().message());
  (*svc)->setSecrets(std::make_shared<versions::KeyringSecrets>(std::make_shared<versions::MemoryCredentialStore>()));
  return *svc;
}

void addServer(versions::Service& svc, const std::string& name, const std::string& url, const std::string& secret = "",
               const std::string& user = "") {
  versions::RemoteSpec spec;
  spec.name = name;
  spec.url = url;
  spec.secret = secret;
  spec.username = user;
  if (auto r = svc.saveRemote(false, spec); !r) die("server " + url + ": " + r.error().message());
}

struct Case {
  std::string name;
  std::vector<double> ours, git;
  void print() const {
    double o = median(ours), g = median(git);
    std::printf("%s: ours %.1f ms, git %.1f ms, ratio %.2f\n", name.c_str(), o, g, o / g);
    std::fflush(stdout);
  }
};

// Runs `argv` to its end; its peak resident size (and that of what it
// waited for) in MB. The command must succeed.
double peakMB(const std::vector<std::string>& argv, const std::string& label) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(label + " failed");
  return double(ru.ru_maxrss) / 1024.0;
}

// bench_sync push-one <library> <name> <url> [<user> <password>]: adds the
// server and pushes the book to it. bench_sync idle <library>: opens only.
int pushOne(int argc, char** argv) {
  auto svc = openLibrary(argv[2]);
  if (std::string(argv[1]) == "push-one") {
    addServer(*svc, argv[3], argv[4], argc == 7 ? argv[6] : "", argc == 7 ? argv[5] : "");
    auto [res, st] = svc->pushPaths(Context::background(), argv[3], {kBook}, false);
    if (!st) die("push: " + st.error().message());
  }
  if (auto c = svc->Close(); !c) die("close: " + c.error().message());
  return 0;
}

int pushMemory(const std::string& self, const std::string& work, int mb, int runs) {
  std::string why;
  servers = testing::GitServers::start(&why);
  if (!servers) die("servers: " + why);
  ::setenv("HOME", servers->home().c_str(), 1);
  ::setenv("SSH_AUTH_SOCK", servers->agentSocket().c_str(), 1);
  ::setenv("GIT_SSH_COMMAND",
           ("ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + servers->home() +
            "/.ssh/known_hosts")
               .c_str(),
           1);
  ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
  const std::string src = work + "/library";
  fs::create_directories(src + "/" + kBook);
  std::ofstream(src + "/" + kBook + "/Глава 1.md", std::ios::binary) << "Глава первая.\nТекст главы.\n";
  sh("head -c " + std::to_string(mb) + "M /dev/urandom > " + quoted(src + "/" + kBook + "/video.bin"));
  {
    auto svc = openLibrary(src);
    auto [res, st] = svc->CreateVersion(kBook, "Первая");
    if (!st) die("version: " + st.error().message());
    (void)svc->Close();
  }
  auto ref = versions::refName(kBook);
  if (!ref) die("ref name: " + ref.error().message());
  const std::string spec = std::string(versions::kBranchRefPrefix) + *ref + ":refs/heads/" +
                           std::string(versions::kDefaultPrefix) + *ref;
  struct Line {
    std::string name;
    std::vector<double> ours, git;
  } http{"push over HTTP", {}, {}}, ssh{"push over SSH", {}, {}};
  std::vector<double> idle;
  for (int r = 0; r < runs; ++r) {
    const std::string run = work + "/run" + std::to_string(r), ours = run + "/ours", theirs = run + "/git";
    sh("mkdir -p " + quoted(run) + " && cp -a " + quoted(src) + " " + quoted(ours) + " && cp -a " + quoted(src) +
       " " + quoted(theirs));
    const std::string tag = std::to_string(r);
    for (const char* n : {"http-ours", "http-git", "ssh-ours", "ssh-git"}) servers->makeRepo(n + tag + ".git");
    std::string httpGit = servers->httpURL("http-git" + tag + ".git");
    httpGit.insert(httpGit.find("://") + 3, std::string(testing::GitServers::kUser) + ":" +
                                                testing::GitServers::kPassword + "@");
    auto gitPush = [&](const std::string& url) {
      return std::vector<std::string>{"/usr/bin/git", "--git-dir=" + theirs + "/.git", "push", "-q", url, spec};
    };
    bool oursFirst = r % 2 == 0;
    auto pair = [&](Line& line, const std::vector<std::string>& oursCmd, const std::vector<std::string>& gitCmd) {
      sh("sync");
      if (!oursFirst) line.git.push_back(peakMB(gitCmd, "git " + line.name));
      line.ours.push_back(peakMB(oursCmd, line.name));
      if (oursFirst) line.git.push_back(peakMB(gitCmd, "git " + line.name));
    };
    idle.push_back(peakMB({self, "idle", ours}, "idle"));
    pair(http,
         {self, "push-one", ours, "http", servers->httpURL("http-ours" + tag + ".git"), testing::GitServers::kUser,
          testing::GitServers::kPassword},
         gitPush(httpGit));
    pair(ssh, {self, "push-one", ours, "ssh", servers->sshURL("ssh-ours" + tag + ".git")},
         gitPush(servers->sshURL("ssh-git" + tag + ".git")));
    sh("rm -rf " + quoted(run));
  }
  double i = median(idle);
  for (const Line* l : {&http, &ssh}) {
    double o = median(l->ours), g = median(l->git);
    std::printf("%s, %d MB file, peak memory: ours %.1f MB, git %.1f MB, ratio %.2f (ours idle %.1f MB, target <= idle + 100)\n",
                l->name.c_str(), mb, o, g, o / g, i);
  }
  servers.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && (std::string(argv[1]) == "push-one" || std::string(argv[1]) == "idle")) return pushOne(argc, argv);
  if (argc == 5 && std::string(argv[1]) == "push-memory") {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) die("cannot find this program");
    self[n] = 0;
    return pushMemory(self, argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <work folder> <files> <runs> [folder|http|ssh|fetch]\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1];
  const int files = std::atoi(argv[2]);
  const int runs = std::atoi(argv[3]);
  const std::string only = argc == 5 ? argv[4] : "";
  auto wanted = [&](const char* c) { return only.empty() || only == c; };
  std::string why;
  servers = testing::GitServers::start(&why);
  if (!servers) die("servers: " + why);
  ::setenv("HOME", servers->home().c_str(), 1);
  ::setenv("SSH_AUTH_SOCK", servers->agentSocket().c_str(), 1);
  versions::setTransportCAFile(servers->caFile());
  const std::string gitEnv = "GIT_SSH_COMMAND=" +
                             quoted("ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                                    servers->home() + "/.ssh/known_hosts") +
                             " GIT_TERMINAL_PROMPT=0 ";
  const std::string httpAuth = std::string(testing::GitServers::kUser) + ":" + testing::GitServers::kPassword + "@";

  // The library: a book and three versions, the later two each changing a
  // tenth of the chapters.
  const std::string src = work + "/library";
  fs::create_directories(src);
  writeChapters(src, files, 1, 1);
  {
    auto svc = openLibrary(src);
    for (int v = 0; v < 3; ++v) {
      if (v) writeChapters(src, files, 100 + v, 10);
      auto [res, st] = svc->CreateVersion(kBook, "Версия " + std::to_string(v + 1));
      if (!st) die("version: " + st.error().message());
    }
    (void)svc->Close();
  }
  auto ref = versions::refName(kBook);
  if (!ref) die("ref name: " + ref.error().message());
  const std::string localRef = std::string(versions::kBranchRefPrefix) + *ref;
  const std::string serverRef = "refs/heads/" + std::string(versions::kDefaultPrefix) + *ref;
  const std::string gitSpecs = quoted(localRef + ":" + serverRef) + " refs/heads/main:refs/heads/main";
  std::fprintf(stderr, "library: %d files, %s\n", files, src.c_str());

  Case folderPush{"push to a folder server", {}, {}}, httpPush{"push over HTTP", {}, {}},
      sshPush{"push over SSH", {}, {}}, folderFetch{"fetch from a folder server", {}, {}};

  // The fetch's server: a folder server holding the library's book.
  const std::string fetchServer = work + "/fetch-server";
  {
    auto svc = openLibrary(src);
    fs::create_directories(fetchServer);
    addServer(*svc, "fetch", fetchServer);
    auto [res, st] = svc->pushPaths(Context::background(), "fetch", {kBook}, false);
    if (!st) die("seed push: " + st.error().message());
    (void)svc->Close();
  }

  for (int r = 0; r < runs; ++r) {
    const std::string run = work + "/run" + std::to_string(r);
    const std::string ours = run + "/ours", theirs = run + "/git";
    sh("mkdir -p " + quoted(run) + " && cp -a " + quoted(src) + " " + quoted(ours) + " && cp -a " + quoted(src) +
       " " + quoted(theirs));
    const std::string gitDir = theirs + "/.git";
    auto svc = openLibrary(ours);
    // Fresh empty servers for both sides.
    const std::string tag = std::to_string(r);
    fs::create_directories(run + "/folder-ours");
    addServer(*svc, "folder", run + "/folder-ours");
    sh("git init -q --bare " + quoted(run + "/folder-git"));
    servers->makeRepo("ours" + tag + ".git");
    servers->makeRepo("git" + tag + ".git");
    addServer(*svc, "http", servers->httpURL("ours" + tag + ".git"), testing::GitServers::kPassword,
              testing::GitServers::kUser);
    servers->makeRepo("sshours" + tag + ".git");
    servers->makeRepo("sshgit" + tag + ".git");
    addServer(*svc, "ssh", servers->sshURL("sshours" + tag + ".git"));
    const std::string emptyLib = run + "/fetch-ours";
    fs::create_directories(emptyLib);
    auto fetcher = openLibrary(emptyLib);
    addServer(*fetcher, "folder", fetchServer);
    sh("git init -q --bare " + quoted(run + "/fetch-git"));
    sh("sync");

    auto pushOurs = [&](const std::string& server, Case& c) {
      auto t = Clock::now();
      auto [res, st] = svc->pushPaths(Context::background(), server, {kBook}, false);
      c.ours.push_back(msSince(t));
      if (!st) die("push to " + server + ": " + st.error().message());
    };
    auto timedGit = [&](const std::string& cmd, std::vector<double>& into) {
      sh("sync");
      auto t = Clock::now();
      sh(gitEnv + cmd + " >/dev/null 2>&1");
      into.push_back(msSince(t));
      sh("sync");
    };
    auto gitPush = [&](const std::string& url) { return "git --git-dir=" + quoted(gitDir) + " push -q " + quoted(url) + " " + gitSpecs; };

    // Alternate which side goes first from run to run.
    bool oursFirst = r % 2 == 0;
    auto pair = [&](auto oursFn, const std::string& gitCmd, Case& c) {
      if (!oursFirst) timedGit(gitCmd, c.git);
      sh("sync");
      oursFn();
      sh("sync");
      if (oursFirst) timedGit(gitCmd, c.git);
    };
    if (wanted("folder")) pair([&] { pushOurs("folder", folderPush); }, gitPush(run + "/folder-git"), folderPush);
    std::string httpGit = servers->httpURL("git" + tag + ".git");
    httpGit.insert(httpGit.find("://") + 3, httpAuth);
    if (wanted("http")) pair([&] { pushOurs("http", httpPush); }, gitPush(httpGit), httpPush);
    if (wanted("ssh"))
      pair([&] { pushOurs("ssh", sshPush); }, gitPush(servers->sshURL("sshgit" + tag + ".git")), sshPush);
    if (wanted("fetch"))
      pair(
          [&] {
            auto t = Clock::now();
            auto got = fetcher->FetchPaths(Context::background(), "folder", {kBook});
            folderFetch.ours.push_back(msSince(t));
            if (!got) die("fetch: " + got.error().message());
            if (!got->Fetched || got->Fetched->empty()) die("fetch brought nothing");
          },
          "git --git-dir=" + quoted(run + "/fetch-git") + " fetch -q " + quoted(fetchServer + "/.git") + " " +
              quoted("+" + serverRef + ":refs/remotes/folder/book"),
          folderFetch);
    (void)fetcher->Close();
    (void)svc->Close();
    sh("rm -rf " + quoted(run));
  }
  for (const Case* c : {&folderPush, &httpPush, &sshPush, &folderFetch})
    if (!c->ours.empty()) c->print();
  servers.reset();
  return 0;
}
