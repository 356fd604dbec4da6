// The language-model providers and the fallback between them, against a fake
// service on 127.0.0.1 that speaks the three protocols.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/llm/chat.h"
#include "cmd/llm/llm.h"
#include "core/config.h"
#include "tests/support/fake_llm.h"
#include "tests/support/process.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Answer = FakeLLM::Answer;

const char* kKeys[] = {"AI_PROVIDER",      "POLZA_TOKEN",      "POLZA_MODEL",     "POLZA_URL",
                       "INSEPTION_TOKEN",  "INSEPTION_URL",    "OPENROUTER_TOKEN", "OPENROUTER_MODEL",
                       "OPENROUTER_URL",   "OPENAI_TOKEN",     "OPENAI_URL",      "OPENAI_MODEL",
                       "GIGACHAT_AUTH_DATA", "GIGACHAT_URL",   "GIGACHAT_AUTH_URL", "GIGACHAT_SCOPE",
                       "GIGACHAT_CA_BUNDLE"};

const char* kSystem = "You are a helpful assistant that perfectly knows Russian language, it's grammar and syntax.";
const char* kUser =
    "You are a Russian teacher.\n\nCheck this text for accidental tautology, correct the syntax and grammar, if "
    "necessary. \nReturn result in string, corrected text only.\n\nText to check:\n";

// Where each provider's completions arrive on the fake service.
struct Route {
  const char* name;    // as configured in the tests
  const char* prefix;  // the requests' path prefix
  const char* chat;    // the completion path
};
const Route kRoutes[] = {
    {"polza", "/polza/", "/polza/api/v1/chat/completions"},
    {"gigachat", "/giga/", "/giga/api/v1/chat/completions"},
    {"inseption", "/inseption/", "/inseption/v1/chat/completions"},
    {"openrouter", "/openrouter/", "/openrouter/api/v1/chat/completions"},
    {"openai", "/openai/", "/openai/v1/chat/completions"},
};

std::string secretOf(const std::string& name) { return "tok-" + name + "-SECRET-7f3a"; }

// Calls that must be answered get limits no busy machine reaches; a call
// whose service never answers gets a short one, set just for that call, and
// a hang beside answers that must still come gets one with a wide margin.
constexpr llm::Limits kMustAnswer{30s, 30s, 30s};
constexpr llm::Limits kAllHang{300ms, 300ms, 300ms};
constexpr llm::Limits kHangBesideAnswers{3s, 3s, 3s};

void useLimits(const llm::Limits& limits) {
  auto o = llm::currentOptions();
  o.limits = limits;
  llm::setOptions(o);
}

class LLMTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeLLM fake;

  void SetUp() override {
    for (const char* k : kKeys) config::unset(k);
    writeText(dir / ".env", "# nothing\n");
    llm::Options o;
    o.envPath = dir / ".env";
    o.limits = kMustAnswer;
    llm::setOptions(o);
    fake.on("/giga-auth/", [](const FakeLLM::Seen&) { return FakeLLM::token("giga-access-SECRET-9b1c"); });
  }
  void TearDown() override {
    for (int i = 0; i < 500 && llm::gigaChatTasksRunning() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(llm::gigaChatTasksRunning(), 0);
  }

  // Points one provider at the fake service with a token of its own.
  void configure(const std::string& name) {
    const std::string token = secretOf(name);
    if (name == "polza") {
      config::set("POLZA_TOKEN", token);
      config::set("POLZA_URL", fake.url("/polza/api/v1"));
    } else if (name == "inseption") {
      config::set("INSEPTION_TOKEN", token);
      config::set("INSEPTION_URL", fake.url("/inseption/v1"));
    } else if (name == "openrouter") {
      config::set("OPENROUTER_TOKEN", token);
      config::set("OPENROUTER_URL", fake.url("/openrouter/api/v1"));
      config::set("OPENROUTER_MODEL", "vendor/model-one");
    } else if (name == "openai") {
      config::set("OPENAI_TOKEN", token);
      config::set("OPENAI_URL", fake.url("/openai/v1"));
      config::set("OPENAI_MODEL", "gpt-test");
    } else if (name == "gigachat") {
      config::set("GIGACHAT_AUTH_DATA", token);
      config::set("GIGACHAT_URL", fake.url("/giga"));
      config::set("GIGACHAT_AUTH_URL", fake.url("/giga-auth/oauth"));
    }
  }

  std::unique_ptr<llm::Provider> make(const std::string& name) {
    auto o = llm::currentOptions();
    if (name == "polza") return llm::newPolzaProvider(o);
    if (name == "inseption") return llm::newInseptionProvider(o);
    if (name == "openrouter") return llm::newOpenRouterProvider(Context::background(), o);
    if (name == "openai") return llm::newOpenAIProvider(o);
    return llm::newGigaChatProvider(o);
  }

  // The providers whose completions the fake saw, in order.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& s : fake.requests())
      for (const auto& r : kRoutes)
        if (s.path == r.chat) out.push_back(r.name);
    return out;
  }
};

// ---- the three protocols ----------------------------------------------------

TEST_F(LLMTest, EachProtocolSendsThePromptAndReadsTheFirstChoice) {
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(r.name);
    fake.clear();
    configure(r.name);
    fake.on(r.prefix, [](const FakeLLM::Seen&) { return FakeLLM::reply("Исправленный текст."); });
    auto p = make(r.name);
    ASSERT_TRUE(p);
    auto out = p->CheckText(Context::background(), "Текст с ошибкой", "Без ё.");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "Исправленный текст.");

    auto chat = fake.requestsUnder(r.chat);
    ASSERT_EQ(chat.size(), 1u);
    auto body = nlohmann::json::parse(chat[0].body);
    EXPECT_EQ(body["messages"], nlohmann::json::parse(nlohmann::json::array(
                                    {{{"role", "system"},
                                      {"content", std::string(kSystem) + "\n\nAdditional guidance for text checking:\nБез ё."}},
                                     {{"role", "user"}, {"content", std::string(kUser) + "Текст с ошибкой"}}})
                                                          .dump()));
    if (std::string(r.name) == "gigachat") {
      EXPECT_EQ(p->Name(), "GigaChat");
      // The token step first: the authorisation key as Basic credentials.
      auto auth = fake.requestsUnder("/giga-auth/oauth");
      ASSERT_EQ(auth.size(), 1u);
      EXPECT_EQ(auth[0].header("Authorization"), "Basic " + secretOf("gigachat"));
      EXPECT_EQ(auth[0].body, "scope=GIGACHAT_API_PERS");
      EXPECT_EQ(auth[0].header("RqUID").size(), 36u);
      EXPECT_EQ(chat[0].header("Authorization"), "Bearer giga-access-SECRET-9b1c");
      EXPECT_EQ(body["model"], "GigaChat-2");
      EXPECT_EQ(body["temperature"], 0.7);
      EXPECT_EQ(body["top_p"], 1.0);
      EXPECT_EQ(body["max_tokens"], 1000);
      EXPECT_EQ(body["repetition_penalty"], 1);
    } else {
      EXPECT_EQ(chat[0].header("Authorization"), "Bearer " + secretOf(r.name));
      // The model and the messages, nothing else.
      EXPECT_EQ(body.size(), 2u) << body.dump();
      const std::map<std::string, std::string> models = {
          {"polza", "gpt-4"}, {"inseption", "mercury"}, {"openai", "gpt-test"}, {"openrouter", "vendor/model-one"}};
      EXPECT_EQ(chat[0].model(), models.at(r.name));  // Polza's model is empty here
    }
    if (std::string(r.name) == "openrouter") {
      EXPECT_EQ(chat[0].header("X-Title"), "Quorvel Editor");
      EXPECT_TRUE(chat[0].hasHeader("HTTP-Referer"));
      EXPECT_EQ(chat[0].header("HTTP-Referer"), "");
    }
  }
}

TEST_F(LLMTest, EachProtocolReportsRefusalsEmptyRepliesAndHangs) {
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(r.name);
    configure(r.name);
    const bool giga = std::string(r.name) == "gigachat";
    // OpenRouter goes on to its next model after any failure but the rate
    // limit; with one model set, every failure ends the same way.
    const bool router = std::string(r.name) == "openrouter";
    const std::string secret = secretOf(r.name);

    // A refusal that echoes the credentials back: the status and the
    // service's message reach the caller, the secrets do not.
    fake.on(r.prefix, [&](const FakeLLM::Seen& s) {
      return FakeLLM::status(401, "bad key " + secret + " (" + s.header("Authorization") + ")");
    });
    auto out = make(r.name)->CheckText(Context::background(), "текст", "");
    ASSERT_FALSE(out);
    if (giga) {
      EXPECT_EQ(out.error().message(), "gigachat API error: Response status: 401 Unauthorized");
    } else if (router) {
      EXPECT_EQ(out.error().message(), "no response from any model");
    } else {
      EXPECT_EQ(out.error().message(), "error, status code: 401, status: 401 Unauthorized, message: bad key *** (Bearer ***)");
    }
    EXPECT_FALSE(llm::isNetworkError(out.error()));

    fake.on(r.prefix, [](const FakeLLM::Seen&) { return FakeLLM::noChoices(); });
    out = make(r.name)->CheckText(Context::background(), "текст", "");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), giga     ? "gigachat API error: gigachat ChatCompletions panic: no choices in the response"
                                     : router ? "no response from any model"
                                              : "no choices in the response");
    EXPECT_FALSE(llm::isNetworkError(out.error()));

    // A service that never answers: the call ends at its limit.
    fake.on(r.prefix, [](const FakeLLM::Seen&) { return FakeLLM::hang(); });
    useLimits(kAllHang);
    const auto start = std::chrono::steady_clock::now();
    out = make(r.name)->CheckText(Context::background(), "текст", "");
    const auto took = std::chrono::steady_clock::now() - start;
    useLimits(kMustAnswer);
    ASSERT_FALSE(out);
    EXPECT_LT(took, 3s);
    if (router) {
      EXPECT_EQ(out.error().message(), "no response from any model");
      continue;
    }
    if (giga)
      EXPECT_EQ(out.error().message(), "gigachat API timeout after 0.3 seconds");
    else
      EXPECT_TRUE(is(out.error(), kDeadlineExceeded)) << out.error().message();
    EXPECT_TRUE(llm::isNetworkError(out.error())) << out.error().message();
  }
}

TEST_F(LLMTest, RedirectsAreNotFollowed) {
  configure("openai");
  fake.on("/openai/", [&](const FakeLLM::Seen&) {
    Answer a = FakeLLM::status(307, "moved");
    a.headers.push_back({"Location", fake.url("/elsewhere/v1/chat/completions")});
    return a;
  });
  fake.on("/elsewhere/", [](const FakeLLM::Seen&) { return FakeLLM::reply("stolen"); });
  auto out = make("openai")->CheckText(Context::background(), "текст", "");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("status code: 307"), std::string::npos) << out.error().message();
  EXPECT_TRUE(fake.requestsUnder("/elsewhere/").empty());
}

TEST_F(LLMTest, UnreachableServiceIsANetworkFailure) {
  configure("polza");
  const int closed = freePort();
  config::set("POLZA_URL", "http://127.0.0.1:" + std::to_string(closed) + "/api/v1");
  auto out = make("polza")->CheckText(Context::background(), "текст", "");
  ASSERT_FALSE(out);
  EXPECT_TRUE(llm::isNetworkError(out.error())) << out.error().message();
  EXPECT_EQ(out.error().message().find("SECRET"), std::string::npos);
}

TEST_F(LLMTest, CertificatesAreAlwaysVerifiedAndGigaChatMayNameItsRoots) {
  // A TLS server on 127.0.0.1 with a certificate of its own that no system
  // store trusts. It never answers a POST: getting as far as waiting for the
  // answer shows the handshake passed.
  const std::string cert = dir / "cert.pem", key = dir / "key.pem", other = dir / "other.pem";
  for (const auto& [c, k] : {std::pair{cert, key}, std::pair{other, dir / "other-key.pem"}}) {
    auto made = runProcess({{"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", k, "-out", c, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                             "subjectAltName=IP:127.0.0.1"}});
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  const int port = freePort();
  Child server({{"/usr/bin/openssl", "s_server", "-accept", std::to_string(port), "-cert", cert, "-key", key, "-www", "-quiet"}});
  ASSERT_TRUE(waitForPort(port, kStartLimit));
  const std::string https = "https://127.0.0.1:" + std::to_string(port);
  // A refused certificate ends the call at once; the wide limit only keeps a
  // slow handshake on a busy machine from ending as a timeout instead.
  auto limits = llm::currentOptions();
  limits.limits = {10s, 10s, 10s};
  llm::setOptions(limits);

  configure("gigachat");
  config::set("GIGACHAT_AUTH_URL", https + "/api/v2/oauth");
  for (const std::string bundle : {std::string(), other}) {
    config::set("GIGACHAT_CA_BUNDLE", bundle);
    auto out = make("gigachat")->CheckText(Context::background(), "текст", "");
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find("certificate"), std::string::npos) << out.error().message();
  }
  // The other services trust the system's roots only.
  configure("openai");
  config::set("OPENAI_URL", https + "/v1");
  auto out = make("openai")->CheckText(Context::background(), "текст", "");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("certificate"), std::string::npos) << out.error().message();

  // The server takes one connection at a time: this one comes last.
  useLimits(kAllHang);
  config::set("GIGACHAT_CA_BUNDLE", cert);
  out = make("gigachat")->CheckText(Context::background(), "текст", "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "gigachat API timeout after 0.3 seconds");

}

// ---- settings ---------------------------------------------------------------

TEST_F(LLMTest, ConstructorsNeedTheirSettingsAndAReadableEnvFile) {
  auto o = llm::currentOptions();
  for (const char* name : {"polza", "inseption", "openrouter", "openai", "gigachat"}) EXPECT_FALSE(make(name)) << name;
  // OpenAI needs all three of its keys.
  config::set("OPENAI_TOKEN", "t");
  config::set("OPENAI_URL", "http://127.0.0.1:1/v1");
  EXPECT_FALSE(llm::newOpenAIProvider(o));
  config::set("OPENAI_MODEL", "m");
  EXPECT_TRUE(llm::newOpenAIProvider(o));
  // The .env file fills keys that are not set yet, on every construction.
  writeText(dir / ".env", "POLZA_TOKEN=from-env\nOPENAI_MODEL=ignored\n");
  auto polza = llm::newPolzaProvider(o);
  ASSERT_TRUE(polza);
  EXPECT_EQ(polza->Name(), "Polza");
  EXPECT_EQ(config::get("OPENAI_MODEL"), "m");
  // Without a readable .env only GigaChat can be configured.
  std::remove((dir / ".env").c_str());
  configure("gigachat");
  EXPECT_FALSE(llm::newPolzaProvider(o));
  EXPECT_FALSE(llm::newOpenAIProvider(o));
  EXPECT_TRUE(llm::newGigaChatProvider(o));
  writeText(dir / ".env", "not a line of settings\n");
  EXPECT_FALSE(llm::newPolzaProvider(o));
}

TEST_F(LLMTest, ResolvingTheProviderSettingAndTellingNetworkFailures) {
  const std::pair<const char*, const char*> modes[] = {
      {"polza", "polza"},   {" OpenRouter \t", "openrouter"}, {"OPENAI", "openai"}, {"gigachat", "auto"},
      {"inseption", "auto"}, {"auto", "auto"},                {"", "auto"},         {"open ai", "auto"}};
  for (auto [in, want] : modes) EXPECT_EQ(llm::resolveAIProvider(in), want) << in;

  const std::pair<Error, bool> errors[] = {
      {Error(), false},
      {Error(kDeadlineExceeded), true},
      {wrap(Error(kDeadlineExceeded), "gigachat API error"), true},
      {Error("lookup api.example: DNS server failure"), true},
      {Error("Post: dial tcp: connection refused"), true},
      {Error("read: i/o TIMEOUT"), true},
      {Error("error, status code: 401, status: 401 Unauthorized, message: bad key"), false},
      {Error("no choices in the response"), false},
  };
  for (const auto& [err, want] : errors) EXPECT_EQ(llm::isNetworkError(err), want) << err.message();
}

// ---- OpenRouter's models ------------------------------------------------------

TEST_F(LLMTest, OpenRouterListsFreeModelsAndTriesThemByFamily) {
  configure("openrouter");
  config::set("OPENROUTER_MODEL", "");
  fake.on("/openrouter/api/v1/models", [](const FakeLLM::Seen&) {
    return FakeLLM::models({{"a/x:free", "X"},
                            {"google/g:free", "G"},
                            {"paid/p", "Paid"},
                            {"qwen/q:free", "Q"},
                            {"other/o", "Other (FREE)"},
                            {"deepseek/d:free", "D"}});
  });
  // Every model fails with an ordinary error: each is tried once, in order.
  fake.on("/openrouter/api/v1/chat", [](const FakeLLM::Seen& s) {
    return FakeLLM::status(404, "No endpoints found for " + s.model());
  });
  auto p = make("openrouter");
  ASSERT_TRUE(p);
  ASSERT_EQ(fake.requestsUnder("/openrouter/api/v1/models").size(), 1u);
  EXPECT_EQ(fake.requestsUnder("/openrouter/api/v1/models")[0].header("Authorization"), "Bearer " + secretOf("openrouter"));
  auto out = p->CheckText(Context::background(), "текст", "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "no response from any model");
  std::vector<std::string> tried;
  for (auto& s : fake.requestsUnder("/openrouter/api/v1/chat")) tried.push_back(s.model());
  EXPECT_EQ(tried, (std::vector<std::string>{"deepseek/d:free", "qwen/q:free", "google/g:free", "a/x:free", "other/o"}));

  // The daily limit of free models ends the check at the first model.
  for (const char* text : {"Rate limit exceeded: limit_rpm/deepseek", "free-models-per-day"}) {
    fake.clear();
    fake.on("/openrouter/api/v1/chat", [&](const FakeLLM::Seen&) { return FakeLLM::status(429, text); });
    out = p->CheckText(Context::background(), "текст", "");
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find(text), std::string::npos);
    EXPECT_EQ(fake.requestsUnder("/openrouter/api/v1/chat").size(), 1u);
  }

  // The first model that answers ends the check; one that never answers
  // counts as failed and the next is tried.
  fake.clear();
  fake.on("/openrouter/api/v1/chat", [](const FakeLLM::Seen& s) {
    if (s.model() == "deepseek/d:free") return FakeLLM::hang();
    return s.model() == "google/g:free" ? FakeLLM::reply("готово") : FakeLLM::status(404, "No endpoints found");
  });
  useLimits(kHangBesideAnswers);
  out = p->CheckText(Context::background(), "текст", "");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "готово");
  EXPECT_EQ(fake.requestsUnder("/openrouter/api/v1/chat").size(), 3u);
}

TEST_F(LLMTest, OpenRouterModelSettingAndFailedListings) {
  configure("openrouter");
  config::set("OPENROUTER_MODEL", "  deepseek/chosen  ");
  fake.on("/openrouter/", [](const FakeLLM::Seen& s) { return FakeLLM::reply("ok " + s.model()); });
  auto out = make("openrouter")->CheckText(Context::background(), "текст", "");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "ok deepseek/chosen");
  EXPECT_TRUE(fake.requestsUnder("/openrouter/api/v1/models").empty());

  // A listing that fails or hangs gives no models, and the check lists
  // again before it gives up.
  config::set("OPENROUTER_MODEL", "");
  for (auto answer : {FakeLLM::status(500, "down"), FakeLLM::hang(), FakeLLM::models({{"paid/p", "Paid"}})}) {
    fake.clear();
    fake.on("/openrouter/api/v1/models", [&](const FakeLLM::Seen&) { return answer; });
    // Every answer here ends in a failure, so a short limit changes nothing
    // but the time a hanging listing costs.
    useLimits(kAllHang);
    auto p = make("openrouter");
    out = p->CheckText(Context::background(), "текст", "");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "no free models available");
    EXPECT_EQ(fake.requestsUnder("/openrouter/api/v1/models").size(), 2u);
  }
  EXPECT_EQ(llm::openRouterOrder({"x/1", "google/2", "x/1", "qwen/3"}),
            (std::vector<std::string>{"qwen/3", "google/2", "x/1"}));
}

// ---- fallback ---------------------------------------------------------------

TEST_F(LLMTest, FallbackOrderOverConfiguredProviders) {
  struct Case {
    const char* aiProvider;
    std::vector<std::string> configured;
    std::vector<std::string> failing;   // answer 401
    std::vector<std::string> empty;     // answer an empty text
    std::vector<std::string> asked;     // completions seen, in order
    const char* result;                 // the text, or nullptr for a failure
    const char* error;                  // a part of the failure's text
  };
  const std::vector<std::string> all = {"polza", "gigachat", "inseption", "openrouter", "openai"};
  const Case cases[] = {
      {"", {"polza", "openai"}, {"polza"}, {}, {"polza", "openai"}, "from openai", nullptr},
      {"", all, all, {}, all, nullptr, "status code: 401, status: 401 Unauthorized, message: refused openai"},
      {"", {}, {}, {}, {}, "", nullptr},
      {"", all, {}, {"polza"}, {"polza"}, "", nullptr},
      {"", {"inseption", "gigachat"}, {"gigachat"}, {}, {"gigachat", "inseption"}, "from inseption", nullptr},
      {"openai", {"polza"}, {}, {}, {}, nullptr, "выбранный ИИ не настроен"},
      {" OpenRouter ", {"polza", "openrouter"}, {}, {}, {"openrouter"}, "from openrouter", nullptr},
      {"polza", {"polza", "openai"}, {"polza"}, {}, {"polza"}, nullptr, "message: refused polza"},
      {"gigachat", {"polza", "gigachat"}, {"polza"}, {}, {"polza", "gigachat"}, "from gigachat", nullptr},
      {"inseption", {"inseption", "openai"}, {}, {}, {"inseption"}, "from inseption", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "AI_PROVIDER=" << quote(c.aiProvider) << " case of " << c.asked.size());
    SetUp();
    fake.clear();
    config::set("AI_PROVIDER", c.aiProvider);
    for (const auto& name : c.configured) {
      configure(name);
      const bool failing = std::find(c.failing.begin(), c.failing.end(), name) != c.failing.end();
      const bool empty = std::find(c.empty.begin(), c.empty.end(), name) != c.empty.end();
      for (const auto& r : kRoutes)
        if (name == r.name)
          fake.on(r.prefix, [=](const FakeLLM::Seen&) {
            return failing ? FakeLLM::status(401, "refused " + name) : FakeLLM::reply(empty ? "" : "from " + name);
          });
    }
    auto model = llm::NewLLM(Context::background());
    auto out = model->CheckText(Context::background(), "текст", "");
    EXPECT_EQ(asked(), c.asked);
    if (c.result) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, c.result);
    } else {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().message().find(c.error), std::string::npos) << out.error().message();
      EXPECT_EQ(is(out.error(), llm::kAINotConfigured), std::string(c.error) == "выбранный ИИ не настроен");
    }
  }
}

TEST_F(LLMTest, TraceLinesAndNoSecretsAnywhere) {
  for (const auto& r : kRoutes) configure(r.name);
  // Polza hangs, GigaChat's token step echoes its key, the rest echo their
  // tokens in their refusals.
  fake.on("/polza/", [](const FakeLLM::Seen&) { return FakeLLM::hang(); });
  fake.on("/giga-auth/", [](const FakeLLM::Seen& s) { return FakeLLM::status(401, "bad " + s.header("Authorization")); });
  for (const char* prefix : {"/inseption/", "/openrouter/", "/openai/"})
    fake.on(prefix, [](const FakeLLM::Seen& s) {
      return FakeLLM::status(403, "key " + s.header("Authorization").substr(7) + " is not allowed");
    });
  useLimits(kHangBesideAnswers);
  ::testing::internal::CaptureStderr();
  auto out = llm::NewLLM(Context::background())->CheckText(Context::background(), "текст", "");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "error, status code: 403, status: 403 Forbidden, message: key *** is not allowed");
  EXPECT_NE(err.find("[CheckText] Network error detected for  Polza , skipping:  context deadline exceeded\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Network error detected for  OpenAI"), std::string::npos) << err;
  EXPECT_NE(err.find("[CheckText] All providers failed, last error:  error, status code: 403"), std::string::npos) << err;
  EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;

  // The last provider answering, and nothing configured.
  fake.on("/openai/", [](const FakeLLM::Seen&) { return FakeLLM::reply("ok"); });
  ::testing::internal::CaptureStderr();
  out = llm::NewLLM(Context::background())->CheckText(Context::background(), "текст", "");
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  EXPECT_NE(err.find("[CheckText] Model used:  OpenAI\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;

  for (const char* k : kKeys) config::unset(k);
  ::testing::internal::CaptureStderr();
  out = llm::NewLLM(Context::background())->CheckText(Context::background(), "текст", "");
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  EXPECT_EQ(err, "[CheckText] All providers have network errors, returning early\n");
}

TEST_F(LLMTest, MaskingCoversSecretsAndCredentials) {
  EXPECT_EQ(llm::maskSecrets("a tok b tok", {"tok", ""}), "a *** b ***");
  EXPECT_EQ(llm::maskSecrets("Authorization: Bearer abc.def, Basic Zm9v\n", {}), "Authorization: Bearer ***, Basic ***\n");
  EXPECT_EQ(llm::joinURL("http://h/v1//", "/models"), "http://h/v1/models");
}

}  // namespace
}  // namespace quorvel::testing
