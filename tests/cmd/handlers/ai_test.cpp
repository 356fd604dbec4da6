// The AI check endpoint on the program's real route table: its answers, the
// passage limit, the guidance files sent as the system message, and the
// cross-site refusal in front of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-ai.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/llm/llm.h"
#include "core/config.h"
#include "tests/support/fake_llm.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

const char* kSystem = "You are a helpful assistant that perfectly knows Russian language, it's grammar and syntax.";

class AICheck : public ::testing::Test {
 protected:
  TempDir dir;
  FakeLLM fake;
  std::string lib;

  void SetUp() override {
    for (const char* k : {"AI_PROVIDER", "POLZA_TOKEN", "INSEPTION_TOKEN", "OPENROUTER_TOKEN", "GIGACHAT_AUTH_DATA",
                          "OPENAI_TOKEN", "OPENAI_URL", "OPENAI_MODEL"})
      config::unset(k);
    writeText(dir / ".env", "");
    llm::Options o;
    o.envPath = dir / ".env";
    o.limits = {2000ms, 2000ms, 2000ms};
    llm::setOptions(o);
    lib = dir / "library";
    ASSERT_EQ(::mkdir(lib.c_str(), 0755), 0);
    handlers::SetDocumentsDir(lib);
    // The passage comes back upper-cased by a working service.
    fake.on("/openai/", [](const FakeLLM::Seen&) { return FakeLLM::reply("ИСПРАВЛЕНО"); });
  }

  void useOpenAI() {
    config::set("OPENAI_TOKEN", "sk-SECRET-openai");
    config::set("OPENAI_URL", fake.url("/openai/v1"));
    config::set("OPENAI_MODEL", "m");
  }

  HttpReply check(const nlohmann::json& body, const Headers& headers = {}) {
    return request(appServer().port(), "POST", "/api/ai/check", headers, body.dump());
  }

  // The system message of the last completion the fake service saw.
  std::string lastSystemMessage() {
    auto seen = fake.requestsUnder("/openai/");
    if (seen.empty()) return "<none>";
    return nlohmann::json::parse(seen.back().body)["messages"][0]["content"];
  }
};

TEST_F(AICheck, AnswersAndFailures) {
  auto r = request(appServer().port(), "GET", "/api/ai/check");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");

  const std::string invalid = "{\"original\":\"\",\"corrected\":\"\",\"error\":\"Invalid request body\"}\n";
  for (const char* body : {"", "{", "[1]", "\"text\"", R"({"text": 5})", R"({"text": "a", "filePath": 1})"}) {
    r = request(appServer().port(), "POST", "/api/ai/check", {}, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, invalid) << body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  r = check({{"text", ""}, {"other", 1}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"original\":\"\",\"corrected\":\"\",\"error\":\"Text is empty\"}\n");

  // Automatic mode with nothing configured: the passage back, no correction.
  r = check({{"text", "Текст"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"original\":\"Текст\",\"corrected\":\"\"}\n");

  // The provider named in the settings is not configured.
  config::set("AI_PROVIDER", "polza");
  r = check({{"text", "Текст"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(nlohmann::json::parse(r.body),
            nlohmann::json::parse(R"({"original":"","corrected":"",)"
                                  R"("error":"Выбранный ИИ не настроен: проверьте токен, адрес и модель в «Настройках»",)"
                                  R"("code":"ai_not_configured"})"));
  EXPECT_EQ(r.body.find("\"code\""), r.body.rfind("\"code\""));

  // Every provider failing: the last error's text, no code; the token the
  // service echoed is not in it.
  config::set("AI_PROVIDER", "auto");
  useOpenAI();
  fake.on("/openai/", [](const FakeLLM::Seen& s) { return FakeLLM::status(401, "bad " + s.header("Authorization")); });
  r = check({{"text", "Текст"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "{\"original\":\"\",\"corrected\":\"\",\"error\":\"error, status code: 401, status: 401 Unauthorized, "
            "message: bad Bearer ***\"}\n");

  fake.on("/openai/", [](const FakeLLM::Seen&) { return FakeLLM::reply("ИСПРАВЛЕНО"); });
  r = check({{"text", "   "}, {"filePath", nullptr}});  // blanks are sent as they are
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"original\":\"   \",\"corrected\":\"ИСПРАВЛЕНО\"}\n");
}

TEST_F(AICheck, PassageLimitCountsCodePoints) {
  useOpenAI();
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "ж";  // 20,000 bytes
  auto r = check({{"text", text}});
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(fake.requestsUnder("/openai/").size(), 1u);
  r = check({{"text", text + "a"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"original\":\"\",\"corrected\":\"\",\"error\":\"Text too long (max 10000 characters)\"}\n");
  EXPECT_EQ(fake.requestsUnder("/openai/").size(), 1u);
}

TEST_F(AICheck, GuidanceFilesBesideTheDocumentFormTheSystemMessage) {
  useOpenAI();
  const std::string book = lib + "/Книга";
  ASSERT_EQ(::mkdir(book.c_str(), 0755), 0);
  writeText(book + "/Глава 1.html", "<p>Текст главы.</p>");
  // Blocks written without white space between them still come out apart.
  writeText(book + "/[ИИ] стиль.html",
            "<h1>Стиль</h1><p>Пиши&nbsp;коротко &amp; ясно,\n\tбез&#39;штампов&#39;.</p><UL><li>раз<li>два<br/>три"
            "</ul><p><b>Диа</b>логи</p>\n");
  writeText(book + "/Правила [Check Rules].txt", "  Ёлки  пишем через «ё».  \n");
  writeText(book + "/пустой [AI].html", "<p>  </p>\n");             // nothing left: dropped
  ASSERT_EQ(::mkdir((book + "/[для ии] папка").c_str(), 0755), 0);  // a folder is no guidance file
  writeText(dir / "outside.txt", "секрет машины");
  ASSERT_EQ(::symlink((dir / "outside.txt").c_str(), (book + "/[ai] ссылка.txt").c_str()), 0);
  writeText(lib + "/[ИИ] корень.txt", "Правило корня.");

  auto r = check({{"text", "Текст"}, {"filePath", "Книга/Глава 1.html"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(lastSystemMessage(), std::string(kSystem) +
                                     "\n\nAdditional guidance for text checking:\n"
                                     "Стиль\nПиши коротко & ясно, без'штампов'.\nраз\nдва\nтри\nДиалоги\n\n---\n\n"
                                     "Ёлки пишем через «ё».");
  // The document need not exist; its folder must.
  check({{"text", "Текст"}, {"filePath", "Книга/новая.html"}});
  EXPECT_EQ(lastSystemMessage(), std::string(kSystem) +
                                     "\n\nAdditional guidance for text checking:\n"
                                     "Стиль\nПиши коротко & ясно, без'штампов'.\nраз\nдва\nтри\nДиалоги\n\n---\n\n"
                                     "Ёлки пишем через «ё».");
  // A document at the library's top level reads the top level's files.
  check({{"text", "Текст"}, {"filePath", "заметки.txt"}});
  EXPECT_EQ(lastSystemMessage(), std::string(kSystem) + "\n\nAdditional guidance for text checking:\nПравило корня.");

  // No guidance: the system message alone, and the check still runs.
  ASSERT_EQ(::symlink(book.c_str(), (lib + "/ссылка").c_str()), 0);
  for (const char* path : {"", ".", "../Книга/Глава 1.html", "Книга/../../x.html", "ссылка/Глава 1.html",
                           "Нет такой/Глава.html", "пустая/Глава.html"}) {
    fake.clear();
    if (std::string(path) == "пустая/Глава.html") {
      ASSERT_EQ(::mkdir((lib + "/пустая").c_str(), 0755), 0);
      writeText(lib + "/пустая/только разметка [ai].html", "<p>&nbsp;</p><br/>");
    }
    r = check({{"text", "Текст"}, {"filePath", path}});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(lastSystemMessage(), kSystem) << path;
  }
}

TEST_F(AICheck, OtherSitesCannotSpendTheTokens) {
  useOpenAI();
  const Headers refused[] = {{{"Sec-Fetch-Site", "cross-site"}},
                             {{"Origin", "http://evil.example"}},
                             {{"Host", "evil.example"}}};
  for (const auto& h : refused) {
    auto r = check({{"text", "Текст"}}, h);
    EXPECT_EQ(r.status, 403) << h[0].first;
  }
  // A tab of an earlier library is refused by the epoch guard.
  auto r = check({{"text", "Текст"}}, {{"X-Quorvel-Library-Epoch", "stale-epoch"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(fake.requestsUnder("/openai/").empty());
  r = check({{"text", "Текст"}}, {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:" + std::to_string(appServer().port())}});
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace quorvel::testing
