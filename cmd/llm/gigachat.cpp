// GigaChat: its own interface. GIGACHAT_AUTH_DATA (the authorisation key) is
// exchanged for an access token at GIGACHAT_AUTH_URL, with the scope of
// GIGACHAT_SCOPE; completions go to GIGACHAT_URL + /api/v1/chat/completions.
// The service's certificate chain is not in common system stores:
// GIGACHAT_CA_BUNDLE may name a PEM file of roots to trust for both hosts
// (verification itself is never switched off).
//
// A call runs in a task of its own that hands its one result over through a
// slot; the caller waits for the slot or the time limit, whichever comes
// first. The task's own requests end at twice that limit, so it never
// outlives the call by much.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/llm/chat.h"
#include "core/config.h"
#include "core/files.h"
#include "core/json.h"

namespace quorvel::llm {

namespace gigachat_detail {

std::atomic<int> running{0};

struct Settings {
  std::string authData, baseURL, authURL, scope, caBundle;
};

struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> result;
};

std::string requestID() {
  auto hex = randomHex(16);
  std::string h = hex ? *hex : std::string(32, '0');
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

Result<std::string> accessToken(const Context& ctx, const Settings& s) {
  HttpCall call;
  call.url = s.authURL;
  call.headers = {"Authorization: Basic " + s.authData, "RqUID: " + requestID(),
                  "Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  call.body = "scope=" + s.scope;
  call.caBundle = s.caBundle;
  call.secrets = {s.authData};
  auto reply = send(ctx, call);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail(Error("Response status: " + reply->statusLine));
  auto j = Json::parse(reply->body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("access_token") || !j["access_token"].is_string() ||
      j["access_token"].get<std::string>().empty())
    return fail(Error("invalid token response"));
  return j["access_token"].get<std::string>();
}

// The client call: the token step, then the completion. Failures read as the
// client reports them ("Response status: ..."); a reply without choices is
// what would have been a fault inside the client.
Result<std::string> chatCompletions(const Context& ctx, const Settings& s, const std::vector<ChatMessage>& messages) {
  auto token = accessToken(ctx, s);
  if (!token) return fail(token.error());
  OrderedJson body = OrderedJson::object();
  body["model"] = "GigaChat-2";
  body["messages"] = OrderedJson::array();
  for (const auto& m : messages) body["messages"].push_back(OrderedJson{{"role", m.role}, {"content", m.content}});
  body["temperature"] = 0.7;
  body["top_p"] = 1.0;
  body["max_tokens"] = 1000;
  body["repetition_penalty"] = 1;
  HttpCall call;
  call.url = joinURL(s.baseURL, "/api/v1/chat/completions");
  call.headers = {"Authorization: Bearer " + *token, "Content-Type: application/json", "Accept: application/json"};
  call.body = dumpJSON(body);
  call.caBundle = s.caBundle;
  call.secrets = {s.authData, *token};
  auto reply = send(ctx, call);
  if (!reply) return fail(Error(maskSecrets(reply.error().message(), call.secrets)).absorbKinds(reply.error()));
  if (reply->status != 200) return fail(Error("Response status: " + reply->statusLine));
  auto content = firstChoice(reply->body);
  if (!content) {
    const std::string why = is(content.error(), kNoChoices) ? "no choices in the response" : content.error().message();
    return fail(Error(maskSecrets("gigachat ChatCompletions panic: " + why, call.secrets)));
  }
  return content;
}

class GigaChatProvider : public Provider {
 public:
  GigaChatProvider(Settings s, std::chrono::milliseconds limit) : settings_(std::move(s)), limit_(limit) {}

  Result<std::string> CheckText(const Context& ctx, const std::string& text, const std::string& guidance) override {
    auto slot = std::make_shared<Slot>();
    // The task's own requests get twice the wait, so the caller's limit is
    // what the user sees while the task still ends soon after.
    const Context callCtx = ctx.withTimeout(2 * limit_);
    running.fetch_add(1);
    try {
      std::thread([slot, callCtx, s = settings_, messages = checkPrompt(text, guidance)] {
        Result<std::string> out = fail(Error("gigachat panic: no result"));
        try {
          try {
            out = chatCompletions(callCtx, s, messages);
          } catch (const std::exception& e) {
            out = fail(Error(std::string("gigachat ChatCompletions panic: ") + e.what()));
          }
        } catch (...) {
          out = fail(Error("gigachat panic: unknown fault"));
        }
        {
          std::lock_guard lock(slot->mu);
          slot->result = std::move(out);
        }
        slot->cv.notify_all();
        running.fetch_sub(1);
      }).detach();
    } catch (const std::exception& e) {
      running.fetch_sub(1);
      return fail(Error(std::string("gigachat panic: ") + e.what()));
    }
    std::unique_lock lock(slot->mu);
    if (!slot->cv.wait_for(lock, limit_, [&] { return slot->result.has_value(); }))
      return fail(Error(fmt::format("gigachat API timeout after {:g} seconds", limit_.count() / 1000.0)));
    auto out = std::move(*slot->result);
    if (!out) return fail(wrap(out.error(), "gigachat API error"));
    return out;
  }

  std::string Name() const override { return "GigaChat"; }

 private:
  Settings settings_;
  std::chrono::milliseconds limit_;
};

}  // namespace gigachat_detail

int gigaChatTasksRunning() { return gigachat_detail::running.load(); }

std::unique_ptr<Provider> newGigaChatProvider(const Options& o) {
  gigachat_detail::Settings s;
  s.authData = config::get("GIGACHAT_AUTH_DATA");
  if (s.authData.empty()) return nullptr;
  s.baseURL = settingOr("GIGACHAT_URL", kDefaultGigaChatURL);
  s.authURL = settingOr("GIGACHAT_AUTH_URL", kDefaultGigaChatAuthURL);
  s.scope = settingOr("GIGACHAT_SCOPE", "GIGACHAT_API_PERS");
  s.caBundle = config::get("GIGACHAT_CA_BUNDLE");
  return std::make_unique<gigachat_detail::GigaChatProvider>(std::move(s), o.limits.gigachat);
}

}  // namespace quorvel::llm
