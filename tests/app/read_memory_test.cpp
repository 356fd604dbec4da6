// The page reads the same routes over and over for as long as the program
// runs, often for days: the real program's resident memory must not grow
// with the number of answers it has given.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/program.h"

namespace quorvel::testing {
namespace {

// Resident memory of process `pid` in MB.
double residentMB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST(ReadMemory, RoutesThePageReadsStayFlat) {
  TempDir root;
  const std::string exe = installProgramAt(root / "app");
  const std::string library = root / "library";
  writeText(library + "/Книга/глава.md", "Начало книги.\n");
  const int port = freePort();
  Child program(libraryProgramSpec(exe, port, library));
  ASSERT_TRUE(waitForPort(port, kStartLimit));

  // A book under versions with one version and a change since, and a
  // server (nothing listens at its address).
  auto config = parseJSON(request(port, "GET", "/api/config").body);
  ASSERT_TRUE(config && config->is_object());
  const Headers headers = {
      {"X-Quorvel-Library-Epoch", (*config)["libraryEpoch"].get<std::string>()},
      {"Content-Type", "application/json"}};
  ASSERT_EQ(request(port, "POST", "/api/versions", headers, R"({"path":"Книга","title":"Первая"})")
                .status,
            200);
  ASSERT_EQ(request(port, "POST", "/api/remotes", headers,
                    R"({"name":"nas","url":"http://127.0.0.1:9/lib.git"})")
                .status,
            200);
  writeText(library + "/Книга/глава.md", "Начало книги.\nИ продолжение.\n");
  auto versions =
      parseJSON(request(port, "GET", "/api/versions?path=" + escapePath("Книга"), headers).body);
  ASSERT_TRUE(versions && versions->is_array() && !versions->empty());
  const std::string hash = (*versions)[0]["hash"].get<std::string>();
  const std::string book = escapePath("Книга"), file = escapePath("Книга/глава.md");

  struct Route {
    std::string method, target, body = {};
    int status = 200;
    int requests = 3000;
  };
  const Route routes[] = {
      {"GET", "/api/versions?path=" + book},
      {"GET", "/api/versions/all"},
      {"GET", "/api/versions/file?file=" + file},
      {"GET", "/api/versions/pending"},
      {"GET", "/api/versions/status"},
      {"GET", "/api/versions/status/tree"},
      {"GET", "/api/versions/watch"},
      {"GET", "/api/versions/marks"},
      {"GET", "/api/versions/diff?path=" + book + "&from=HASH&to=disk"},
      {"GET", "/api/versions/file/diff?file=" + file + "&fromHash=HASH&toSource=disk"},
      {"GET", "/api/versions/backups?path=" + book},
      {"GET", "/api/versions/estimate?path=" + book},
      {"GET", "/api/versions/exclusions?path=" + book},
      {"GET", "/api/versions/sync"},
      {"GET", "/api/versions/sync?remote=nas"},
      {"GET", "/api/versions/autosave"},
      {"GET", "/api/versions/autosave/notes"},
      {"GET", "/api/versions/folder-wipe"},
      {"GET", "/api/remotes"},
      // The server cannot be reached: the failure is the answer.
      {"GET", "/api/versions/remote-index?remote=nas", "", 500},
      // These two start threads or connections of their own for every
      // request, at a few milliseconds each: fewer of them do.
      {"POST", "/api/versions/upload-status", R"({"paths":["Книга"]})", 200, 600},
      {"GET", "/api/files/tree"},
      {"GET", "/api/files/read?path=" + file},
      {"POST", "/api/search", R"({"query":"начало"})", 200, 600},
      {"GET", "/api/config"},
      {"GET", "/api/settings"},
      {"GET", "/api/session"},
      {"GET", "/api/app/versions"},
      {"GET", "/api/update"},
  };
  // A route that leaked kept 17 KB or more an answer, 10 MB or more over
  // these requests; what a warmed-up route may still take (an allocator's
  // page here and there) stays far below the bound.
  constexpr int kWarmUp = 100;
  constexpr double kBoundMB = 4;
  for (const auto& route : routes) {
    const std::string target = replaced(route.target, "HASH", hash);
    SCOPED_TRACE(route.method + " " + target);
    KeptAliveClient client(port);
    for (int i = 0; i < kWarmUp; ++i) {
      auto reply = client.send(route.method, target, headers, route.body);
      ASSERT_EQ(reply.status, route.status) << reply.body;
    }
    const double before = residentMB(program.pid());
    for (int i = 0; i < route.requests; ++i)
      ASSERT_EQ(client.send(route.method, target, headers, route.body).status, route.status);
    const double after = residentMB(program.pid());
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine, so under it the
    // figure measures the sanitizer; its leak check at the program's end
    // still sees what a route keeps for good.
    EXPECT_LT(after - before, kBoundMB) << "before " << before << " MB, after " << after << " MB";
#else
    (void)before;
    (void)after;
#endif
  }

  program.kill(SIGTERM);
  EXPECT_EQ(program.wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace quorvel::testing
