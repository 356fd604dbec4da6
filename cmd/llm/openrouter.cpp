// OpenRouter: OPENROUTER_TOKEN, OPENROUTER_MODEL (one model, trimmed) and
// OPENROUTER_URL (the API base with its /api/v1 path). Without a model the
// service's free models are listed and tried in a fixed order of families
// until one answers; its daily limit for free models ends the check at once.
#include <nlohmann/json.hpp>

#include "cmd/llm/chat.h"
#include "core/config.h"
#include "core/json.h"

namespace quorvel::llm {

namespace openrouter_detail {

std::string trimmed(const std::string& s) {
  const char* blanks = " \t\n\r\f\v";
  auto a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

bool rateLimited(const Error& e) {
  return e.message().find("Rate limit exceeded") != std::string::npos ||
         e.message().find("free-models-per-day") != std::string::npos;
}

class OpenRouterProvider : public Provider {
 public:
  OpenRouterProvider(ChatTarget target, Limits limits) : target_(std::move(target)), limits_(limits) {}

  // A failed listing gives no models.
  std::vector<std::string> listFree(const Context& ctx) const {
    HttpCall call;
    call.method = "GET";
    call.url = joinURL(target_.baseURL, "/models");
    call.headers = {"Authorization: Bearer " + target_.token, "Accept: application/json"};
    call.headers.insert(call.headers.end(), target_.extraHeaders.begin(), target_.extraHeaders.end());
    call.secrets = {target_.token};
    auto reply = send(ctx.withTimeout(limits_.modelListing), call);
    if (!reply || reply->status != 200) return {};
    return freeModelsOf(reply->body);
  }

  void setModels(std::vector<std::string> m) { models_ = std::move(m); }

  Result<std::string> CheckText(const Context& ctx, const std::string& text, const std::string& guidance) override {
    if (models_.empty()) models_ = listFree(ctx);
    if (models_.empty()) return fail(Error("no free models available"));
    const auto messages = checkPrompt(text, guidance);
    for (const auto& model : openRouterOrder(models_)) {
      auto out = chatCompletion(ctx.withTimeout(limits_.call), target_, model, messages);
      if (out) return out;
      if (rateLimited(out.error())) return out;
      if (ctx.done()) return out;  // the client left: nothing more to try for
    }
    return fail(Error("no response from any model"));
  }

  std::string Name() const override { return "OpenRouter"; }

 private:
  ChatTarget target_;
  Limits limits_;
  std::vector<std::string> models_;
};

}  // namespace openrouter_detail

std::vector<std::string> openRouterModels(const std::string& setting,
                                          const std::function<std::vector<std::string>()>& listing) {
  std::string model = openrouter_detail::trimmed(setting);
  if (!model.empty()) return {model};
  return listing();
}

std::vector<std::string> freeModelsOf(const std::string& body) {
  std::vector<std::string> out;
  auto j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("data") || !j["data"].is_array()) return out;
  for (const auto& m : j["data"]) {
    if (!m.is_object() || !m.contains("id") || !m["id"].is_string()) continue;
    std::string id = m["id"].get<std::string>();
    std::string name = m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "";
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (id.find(":free") != std::string::npos || name.find("free") != std::string::npos) out.push_back(id);
  }
  return out;
}

std::vector<std::string> openRouterOrder(const std::vector<std::string>& models) {
  std::vector<std::string> out;
  auto take = [&](auto&& wanted) {
    for (const auto& m : models)
      if (wanted(m) && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  };
  const char* families[] = {"deepseek/", "qwen/", "google/"};
  for (const char* f : families) take([&](const std::string& m) { return m.starts_with(f); });
  take([](const std::string&) { return true; });
  return out;
}

std::unique_ptr<Provider> newOpenRouterProvider(const Context& ctx, const Options& o) {
  if (!reloadEnv(o)) return nullptr;
  std::string token = config::get("OPENROUTER_TOKEN");
  if (token.empty()) return nullptr;
  // The client sends an empty referer: none is configured.
  ChatTarget target{settingOr("OPENROUTER_URL", kDefaultOpenRouterURL), std::move(token),
                    {"X-Title: Quorvel Editor", "HTTP-Referer;"}};
  auto p = std::make_unique<openrouter_detail::OpenRouterProvider>(std::move(target), o.limits);
  p->setModels(openRouterModels(config::get("OPENROUTER_MODEL"), [&] { return p->listFree(ctx); }));
  return p;
}

}  // namespace quorvel::llm
