// The .env settings endpoint: line-preserving rewrites, the token rule, the
// value checks and the loopback-only guard.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmd/handlers/appenv.h"
#include "core/config.h"
#include "internal/install/listen.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

using handlers::updateEnvFile;

// A free port of at most four digits, so that leading zeros still fit the
// five-digit pattern.
int freeShortPort() {
  // Ports 4100 to 9998 stay at four digits with a zero in front making five, as in "04100". A
  // five-digit port with a zero would have six characters, a length the endpoint refuses.
  for (int p = 4100; p < 9999; ++p) {
    // Binding is the test for a free port. The socket is closed again before the number is
    // returned, because the endpoint itself refuses a port that is in use.
    auto fd = install::ListenWithRetry("127.0.0.1:" + std::to_string(p), std::chrono::milliseconds(0));
    if (!fd) continue;
    ::close(*fd);
    return p;
  }
  // Zero means that no port in the range could be bound.
  return 0;
}

TEST(UpdateEnvFile, KeepsEveryOtherLineAndTheLayout) {
  struct Case {
    const char* name;
    std::string old;
    // A map iterates in key order, which is why appended keys come out sorted: Z and Y given
    // together are written as Y, then Z.
    std::map<std::string, std::string> change;
    std::string want;
  };
  // Appended lines take the line break that is in the majority. "A=1\r\nB=2\r\nC=3\n" has two CR
  // LF against one LF, so Y and Z get CR LF; one of each is a tie and gives LF. Rewritten lines
  // keep their own break, or the lack of one.
  const std::vector<Case> cases = {
      {"nothing to change", "A=1\r\nweird line\n", {}, "A=1\r\nweird line\n"},
      {"comments, order and unknown lines kept",
       "# my settings\nFOO=bar\nPORT=8080 # old\n\n  # PORT=1\nPORTS=1\nPORT\nZZZ='x'\n",
       {{"PORT", "9090"}},
       "# my settings\nFOO=bar\nPORT=9090\n\n  # PORT=1\nPORTS=1\nPORT\nZZZ='x'\n"},
      {"export prefix and blanks kept, old value and comment gone",
       "export PORT = 8080 # old\n  USE_AI=false\n\texport\t AUTO_SAVE=\"x\"\n",
       {{"PORT", "9090"}, {"USE_AI", "true"}, {"AUTO_SAVE", "false"}},
       "export PORT=9090\n  USE_AI=true\n\texport\t AUTO_SAVE=false\n"},
      {"a key assigned twice gets the value on both lines", "A=1\nB=2\nA=3\n", {{"A", "x"}},
       "A=x\nB=2\nA=x\n"},
      {"commented key is appended", "# PORT=1\n", {{"PORT", "2"}}, "# PORT=1\nPORT=2\n"},
      {"CR LF kept per line and used for appended keys", "A=1\r\nB=2\r\nC=3\n",
       {{"B", "x"}, {"Z", "z"}, {"Y", "y"}}, "A=1\r\nB=x\r\nC=3\nY=y\r\nZ=z\r\n"},
      {"equal CR LF and LF counts append with LF", "A=1\r\nB=2\n", {{"C", "3"}},
       "A=1\r\nB=2\nC=3\n"},
      {"last line without a break gets one before an appended key", "A=1\r\nB=2",
       {{"C", "3"}}, "A=1\r\nB=2\r\nC=3\r\n"},
      {"rewritten last line stays without a break", "A=1\nB=2", {{"B", "x"}}, "A=1\nB=x"},
      {"empty file", "", {{"B", "2"}, {"A", "1"}}, "A=1\nB=2\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(updateEnvFile(c.old, c.change), c.want) << c.name;
}

TEST(LoopbackAllowed, PeerAndHostMustBothBeLoopback) {
  struct Case {
    const char* peer;
    const char* host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:5000", "127.0.0.1:8080", true},
      {"127.0.0.1:5000", "localhost:8080", true},
      {"127.0.0.1:5000", "localhost", true},
      {"::1:5000", "[::1]:8080", true},
      {"::1:5000", "[::1]", true},
      {"::1:5000", "::1", true},
      {"127.0.0.1:5000", "LOCALHOST:8080", false},
      {"127.0.0.1:5000", "example.com", false},
      {"127.0.0.1:5000", "127.0.0.2:8080", false},
      {"127.0.0.1:5000", "", false},
      {"10.0.0.7:5000", "127.0.0.1:8080", false},
      {"127.0.0.2:5000", "127.0.0.1:8080", false},
      {"", "127.0.0.1:8080", false},
  };
  for (const auto& c : cases) {
    http::Request r;
    // The guard is called directly because a real connection from this machine could not present a
    // peer such as 10.0.0.7.
    r.remoteAddr = c.peer;
    r.headers = {{"Host", c.host}};
    EXPECT_EQ(handlers::loopbackAllowed(r), c.ok) << c.peer << " " << c.host;
  }
}

class AppEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler works on `.env` in this folder, the same file that `env()` reads back. Each test
    // gets a fresh folder and starts with no file.
    h_.dir = dir_.path();
    router_.handle("/api/appenv", [this](http::Request& r, http::Response& w) { h_.Serve(r, w); });
    server_ = std::make_unique<TestServer>(router_);
  }
  HttpReply get() { return request(server_->port(), "GET", "/api/appenv"); }
  // The JSON content type is only the default; passing `{}` as headers sends none, which the 415
  // check relies on.
  HttpReply put(const std::string& body, Headers h = {{"Content-Type", "application/json"}}) {
    return request(server_->port(), "PUT", "/api/appenv", h, body);
  }
  std::string env() { return readText(dir_ / ".env"); }
  static nlohmann::json js(const HttpReply& r) { return nlohmann::json::parse(r.body); }

  TempDir dir_;
  handlers::AppEnvHandlers h_;
  http::Router router_;
  // Declared last, so it is destroyed first, while the router and handlers that its requests go
  // through still exist.
  std::unique_ptr<TestServer> server_;
};

TEST_F(AppEnv, MissingFileAnswersEveryKeyEmpty) {
  auto r = get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // `ordered_json` keeps the keys as they stand in the body; plain `json` would sort them and hide
  // a wrong order.
  auto v = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) {
    keys.push_back(it.key());
    EXPECT_EQ(it.value(), "") << it.key();
  }
  // Every key, in the dialog's order.
  EXPECT_EQ(keys, std::vector<std::string>(handlers::kAppEnvKeys.begin(), handlers::kAppEnvKeys.end()));
}

TEST_F(AppEnv, PutRewritesOnlyItsKeysWithAPrivateFile) {
  // CR LF on every line, so the two keys that the request adds must be appended with CR LF too.
  const std::string old = "# Quorvel\r\nPORT=8080\r\nOTHER_APP_KEY=keep me\r\nexport USE_AI=true\r\n";
  writeText(dir_ / ".env", old);
  ::chmod((dir_ / ".env").c_str(), 0644);
  const int port = freeShortPort();
  // The port is sent with a leading zero, for example "04100", and must be stored, returned and
  // published to the configuration as "4100".
  auto r = put(R"({"USE_AI":"false","PORT":"0)" + std::to_string(port) +
               R"(","OPENAI_MODEL":"gpt","UPDATE_CHECK":"TRUE"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // PORT and USE_AI change in place, with the `export` prefix kept. OPENAI_MODEL and UPDATE_CHECK
  // are new and go to the end in key order. The spelling TRUE is stored as sent.
  EXPECT_EQ(env(), "# Quorvel\r\nPORT=" + std::to_string(port) +
                       "\r\nOTHER_APP_KEY=keep me\r\nexport USE_AI=false\r\nOPENAI_MODEL=gpt\r\n"
                       "UPDATE_CHECK=TRUE\r\n");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / ".env").c_str(), &st), 0);
  // The file was 0644 before the request, so a rewrite must narrow the mode to the owner and not
  // carry the old one over.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto v = js(r);
  EXPECT_EQ(v["USE_AI"], "false");
  EXPECT_EQ(v["PORT"], std::to_string(port));
  EXPECT_EQ(v["UPDATE_CHECK"], "TRUE");
  EXPECT_EQ(config::get("OPENAI_MODEL"), "gpt");  // the running program sees it
  EXPECT_EQ(config::get("PORT"), std::to_string(port));
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename(), ".env") << "temporary file left behind";
}

TEST_F(AppEnv, TokensAreNeverReadBack) {
  auto r = put(R"({"OPENAI_TOKEN":"sk-secret-1","POLZA_TOKEN":"pz-2"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string placeholder(handlers::kTokenPlaceholder);
  // Both the PUT's own answer and a later GET are checked, as either could leak the value. A token
  // that is set shows as the placeholder and one that was never set as "", so the dialog can tell
  // them apart.
  for (const auto& reply : {r, get()}) {
    EXPECT_EQ(reply.body.find("sk-secret"), std::string::npos);
    EXPECT_EQ(js(reply)["OPENAI_TOKEN"], placeholder);
    EXPECT_EQ(js(reply)["OPENROUTER_TOKEN"], "");
  }
  // The placeholder sent back keeps the token; a new value or "" replaces it.
  r = put(R"({"OPENAI_TOKEN":")" + placeholder + R"(","POLZA_TOKEN":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  // An emptied token keeps its line with nothing after the equals sign; the key is not removed.
  EXPECT_EQ(env(), "OPENAI_TOKEN=sk-secret-1\nPOLZA_TOKEN=\n");
  EXPECT_EQ(js(r)["POLZA_TOKEN"], "");
  EXPECT_EQ(config::get("OPENAI_TOKEN"), "sk-secret-1");

  // Only placeholders: an empty change, nothing written.
  ::chmod((dir_ / ".env").c_str(), 0640);
  r = put(R"({"OPENAI_TOKEN":")" + placeholder + R"("})");
  EXPECT_EQ(r.status, 200);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / ".env").c_str(), &st), 0);
  // The mode serves as a marker: a rewrite would have made it 0600, so an unchanged 0640 shows
  // that the file was not replaced.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(AppEnv, RefusedValuesChangeNothing) {
  const std::string old = "PORT=8080\n";
  writeText(dir_ / ".env", old);
  // Port 0 lets the system choose. The listener stays open through the whole table so that the 409
  // row meets a port that is really taken.
  auto busy = install::ListenWithRetry("127.0.0.1:0", std::chrono::milliseconds(0));
  ASSERT_TRUE(busy);
  const std::string busyPort = std::to_string(install::boundPort(*busy));
  const std::string reader =
      " содержит символы, которые .env прочитает иначе (кавычки, #, ${...}, пробелы по краям)";
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"PORT":"0"})", 400, "Некорректный порт: 0"},
      {R"({"PORT":"65536"})", 400, "Некорректный порт: 65536"},
      {R"({"PORT":"80a"})", 400, "Некорректный порт: 80a"},
      {R"({"PORT":""})", 400, "Некорректный порт: "},
      {R"({"PORT":"123456"})", 400, "Некорректный порт: 123456"},
      {R"({"PORT":")" + busyPort + R"("})", 409, "Порт занят: " + busyPort},
      {R"({"UPDATE_CHECK":"yes"})", 400, "Значение UPDATE_CHECK должно быть true или false: yes"},
      {R"({"UPDATE_CHECK":""})", 400, "Значение UPDATE_CHECK должно быть true или false: "},
      {R"({"UPDATE_URL":"ftp://example.com/x"})", 400,
       "Некорректный адрес обновлений (нужен полный http(s) URL): ftp://example.com/x"},
      {R"({"UPDATE_URL":"https:///latest.json"})", 400,
       "Некорректный адрес обновлений (нужен полный http(s) URL): https:///latest.json"},
      {R"({"BOGUS":"1"})", 400, "Неизвестный ключ: BOGUS"},
      {R"({"port":"1"})", 400, "Неизвестный ключ: port"},
      {R"({"AI_PROVIDER":"a\nPORT=1"})", 400, "Значение ключа AI_PROVIDER содержит перевод строки"},
      {R"({"AI_PROVIDER":"a\u0000b"})", 400, "Значение ключа AI_PROVIDER содержит управляющий символ"},
      {R"({"OPENAI_MODEL":"a\u001bb"})", 400, "Значение ключа OPENAI_MODEL содержит управляющий символ"},
      {R"({"OPENAI_MODEL":" lead"})", 400, "Значение ключа OPENAI_MODEL" + reader},
      {R"({"OPENAI_MODEL":"trail "})", 400, "Значение ключа OPENAI_MODEL" + reader},
      {R"({"OPENAI_MODEL":"\"quoted"})", 400, "Значение ключа OPENAI_MODEL" + reader},
      {R"({"OPENAI_MODEL":"a #comment"})", 400, "Значение ключа OPENAI_MODEL" + reader},
      {R"({"OPENAI_TOKEN":"${HOME}"})", 400, "Значение ключа OPENAI_TOKEN" + reader},
      {R"({"USE_AI":true})", 400, "Invalid JSON: the value of USE_AI is not a text"},
      {R"(["PORT"])", 400, "Invalid JSON: the body is not an object of texts"},
  };
  for (const auto& c : cases) {
    auto r = put(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  auto r = put("{", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 400);
  // `rfind` with position 0 tests for a prefix; the parser's own wording after it is left open.
  EXPECT_EQ(r.body.rfind("Invalid JSON: ", 0), 0u);
  // The body is valid here, so the refusal can come only from the content type.
  EXPECT_EQ(put(R"({"USE_AI":"true"})", {{"Content-Type", "text/plain"}}).status, 415);
  EXPECT_EQ(put(R"({"USE_AI":"true"})", {}).status, 415);
  // One comparison covers all the refusals above, since none of them may have touched the file.
  EXPECT_EQ(env(), old);
  ::close(*busy);

  // Accepted spellings: leading zeros dropped, an empty update address.
  const std::string freeP = std::to_string(freeShortPort());
  // "#1" is accepted although "a #comment" was refused: a # that begins the value is allowed, one
  // after a blank is not. The media type is matched without regard to case, and its charset
  // parameter is accepted.
  r = put(R"({"PORT":"0)" + freeP + R"(","UPDATE_URL":"","AUTO_SAVE":"#1"})",
          {{"Content-Type", "Application/JSON; charset=utf-8"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(env(), "PORT=" + freeP + "\nAUTO_SAVE=#1\nUPDATE_URL=\n");
}

TEST_F(AppEnv, UpdateAddressClearsTheOverrideOnlyWhenSet) {
  int cleared = 0;
  // Set after the server has started; it still takes effect because the route calls `h_` through
  // `this`.
  h_.clearUpdateOverride = [&] { ++cleared; };
  ASSERT_EQ(put(R"({"UPDATE_URL":""})").status, 200);
  EXPECT_EQ(cleared, 0);
  // The upper-case scheme is accepted, so the scheme check ignores case.
  ASSERT_EQ(put(R"({"UPDATE_URL":"HTTPS://updates.example/latest.json"})").status, 200);
  EXPECT_EQ(cleared, 1);
}

TEST_F(AppEnv, UnreadableFileIsNeitherServedNorOverwritten) {
  // `updateEnvFile` itself keeps a line without an equals sign, so it is the reading of the file
  // that must stop the request before anything is written.
  const std::string broken = "PORT=1\nthis line has no equals sign\n";
  writeText(dir_ / ".env", broken);
  auto r = get();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("Ошибка файла .env: ", 0), 0u) << r.body;
  EXPECT_EQ(put(R"({"USE_AI":"true"})").status, 500);
  EXPECT_EQ(env(), broken);
}

TEST_F(AppEnv, OnlyLoopbackHostsAndMethods) {
  const std::string port = std::to_string(server_->port());
  // The connection still comes from loopback; only the spelling of Host causes the refusal.
  auto r = request(server_->port(), "GET", "/api/appenv", {{"Host", "LOCALHOST:" + port}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden\n");
  r = request(server_->port(), "PUT", "/api/appenv",
              {{"Host", "LOCALHOST:" + port}, {"Content-Type", "application/json"}}, R"({"USE_AI":"true"})");
  EXPECT_EQ(r.status, 403);
  // The refused PUT carried a valid body and type, so a missing file shows that the guard acts
  // before any write.
  EXPECT_FALSE(exists(dir_ / ".env"));
  EXPECT_EQ(request(server_->port(), "GET", "/api/appenv", {{"Host", "localhost:" + port}}).status, 200);
  // Sent without a content type, yet the answer is 405 and not 415: the method is checked first.
  EXPECT_EQ(request(server_->port(), "POST", "/api/appenv", {}, "{}").status, 405);
}

}  // namespace
}  // namespace quorvel::testing
