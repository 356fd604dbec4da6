// Ending the real program from outside (SIGTERM, SIGINT) while the page
// saves documents and versions: it ends as a library switch does.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/json.h"
#include "tests/support/crash_harness.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/program.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// A request that gives status 0 when the program no longer takes it.
HttpReply tryRequest(int port, const std::string& method, const std::string& target, const Headers& headers,
                     const std::string& body) {
  try {
    return request(port, method, target, headers, body);
  } catch (const std::exception&) {
    return {};
  }
}

// What a store and a library must not hold once the program has ended:
// temporary files, git's lock files, journals of unfinished operations.
std::vector<std::string> leftovers(const std::string& library) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(library)) {
    const std::string name = e.path().filename().string();
    const std::string rel = fs::relative(e.path(), library).string();
    if (name.starts_with(".quorvel-tmp-") || name.starts_with("tmp_object_git2_") ||
        name.starts_with("quorvel-pending-") || (name.ends_with(".lock") && rel != ".quorvel.lock"))
      out.push_back(rel);
  }
  return out;
}

TEST(Ending, SignalWhileSavingEndsInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir root;
    const std::string exe = installProgramAt(root / "app");
    const std::string library = root / "library";
    writeText(library + "/Книга/глава.md", "Начало.\n");
    const int port = freePort();
    auto program = std::make_unique<Child>(libraryProgramSpec(exe, port, library));
    ASSERT_TRUE(waitForPort(port, kStartLimit));
    auto config = parseJSON(request(port, "GET", "/api/config").body);
    ASSERT_TRUE(config && config->is_object());
    const Headers headers = {{"X-Quorvel-Library-Epoch", (*config)["libraryEpoch"].get<std::string>()},
                             {"Content-Type", "application/json"}};
    ASSERT_EQ(request(port, "POST", "/api/versions", headers, R"({"path":"Книга","title":"Первая"})").status, 200);

    // Three writers save their own files over and over, a fourth makes
    // versions of the book; each stops at its first request not taken.
    constexpr int kWriters = 3;
    struct Writer {
      std::string lastAcked, unanswered;
    };
    std::vector<Writer> writers(kWriters);
    std::atomic<int> acked{0}, versions{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
      threads.emplace_back([&, w] {
        const std::string target = "/api/files/write?path=" + escapePath("Книга/файл " + std::to_string(w) + ".md");
        for (int i = 0;; ++i) {
          const std::string text = "Писатель " + std::to_string(w) + ", правка " + std::to_string(i) + ".\n";
          auto reply = tryRequest(port, "POST", target, headers, text);
          if (reply.status != 200) {
            fprintf(stderr, "writer %d stop at %d: %d %s\n", w, i, reply.status, reply.body.c_str());
            writers[w].unanswered = text;
            return;
          }
          writers[w].lastAcked = text;
          ++acked;
        }
      });
    threads.emplace_back([&] {
      for (int i = 0;; ++i) {
        auto reply = tryRequest(port, "POST", "/api/versions", headers,
                                R"({"path":"Книга","title":"Версия )" + std::to_string(i) + R"("})");
        if (reply.status != 200 && reply.status != 409) return;
        ++versions;
      }
    });
    while (acked < 30 || versions < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(program->pid(), sig);
    EXPECT_EQ(program->wait(std::chrono::seconds(30)), 0) << readText(root / "app/app.log");
    for (auto& t : threads) t.join();
    program.reset();

    // Every save the program acknowledged is on disk; one sent while it
    // ended may have been written without its answer.
    for (int w = 0; w < kWriters; ++w) {
      const std::string onDisk = readText(library + "/Книга/файл " + std::to_string(w) + ".md");
      EXPECT_TRUE(onDisk == writers[w].lastAcked || onDisk == writers[w].unanswered)
          << w << ": " << onDisk << " / acknowledged " << writers[w].lastAcked;
    }
    EXPECT_EQ(leftovers(library), std::vector<std::string>{});
    // The store closed: its stat cache knows the book's files.
    EXPECT_NE(readText(library + "/.git/quorvel-cache.json").find("Книга/файл 0.md"), std::string::npos);
    std::string log = readText(root / "app/app.log");
    EXPECT_NE(log.find("ending: done"), std::string::npos) << log;

    // The next start finds the library free and nothing to finish.
    program = std::make_unique<Child>(libraryProgramSpec(exe, port, library));
    ASSERT_TRUE(waitForPort(port, kStartLimit));
    config = parseJSON(request(port, "GET", "/api/config").body);
    ASSERT_TRUE(config && config->is_object());
    const Headers again = {{"X-Quorvel-Library-Epoch", (*config)["libraryEpoch"].get<std::string>()},
                           {"Content-Type", "application/json"}};
    const int status = request(port, "POST", "/api/versions", again, R"({"path":"Книга","title":"После"})").status;
    EXPECT_TRUE(status == 200 || status == 409) << status;
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait(std::chrono::seconds(30)), 0);
    log = readText(root / "app/app.log");
    EXPECT_EQ(log.find("прерванную операцию"), std::string::npos) << log;
    EXPECT_EQ(log.find("библиотека уже открыта"), std::string::npos) << log;
    EXPECT_EQ(gitFsckProblems(library + "/.git"), "");
  }
}

}  // namespace
}  // namespace quorvel::testing
