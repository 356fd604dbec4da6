#include "cmd/llm/chat.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace quorvel::llm {

const ErrorKind kNoChoices{"no choices in the response"};

namespace chat_detail {
constexpr std::size_t kMessageShown = 1000;
}

std::vector<ChatMessage> checkPrompt(const std::string& text, const std::string& guidance) {
  std::string system = "You are a helpful assistant that perfectly knows Russian language, it's grammar and syntax.";
  if (!guidance.empty()) system += "\n\nAdditional guidance for text checking:\n" + guidance;
  std::string user =
      "You are a Russian teacher.\n\nCheck this text for accidental tautology, correct the syntax and grammar, "
      "if necessary. \nReturn result in string, corrected text only.";
  user += "\n\nText to check:\n" + text;
  return {{"system", std::move(system)}, {"user", std::move(user)}};
}

std::string serviceMessage(const std::string& body) {
  auto j = Json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("error")) {
    const auto& e = j["error"];
    if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
    if (e.is_string()) return e.get<std::string>();
  }
  if (!j.is_discarded() && j.is_object() && j.contains("message") && j["message"].is_string())
    return j["message"].get<std::string>();
  std::string text = body.substr(0, chat_detail::kMessageShown);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

Result<std::string> firstChoice(const std::string& body) {
  auto j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(Error("invalid response: not a JSON object"));
  if (!j.contains("choices") || !j["choices"].is_array() || j["choices"].empty()) {
    Error e(kNoChoices);
    if (j.contains("error")) e = e.rewrap(std::string(kNoChoices.text) + ": " + serviceMessage(body));
    return fail(e);
  }
  const auto& choice = j["choices"][0];
  if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object())
    return fail(Error(kNoChoices));
  const auto& message = choice["message"];
  if (message.contains("content") && message["content"].is_string()) return message["content"].get<std::string>();
  return std::string();
}

Result<std::string> chatCompletion(const Context& ctx, const ChatTarget& target, const std::string& model,
                                   const std::vector<ChatMessage>& messages) {
  OrderedJson body = OrderedJson::object();
  body["model"] = model;
  body["messages"] = OrderedJson::array();
  for (const auto& m : messages) body["messages"].push_back(OrderedJson{{"role", m.role}, {"content", m.content}});
  HttpCall call;
  call.url = joinURL(target.baseURL, "/chat/completions");
  call.headers = {"Authorization: Bearer " + target.token, "Content-Type: application/json",
                  "Accept: application/json"};
  call.headers.insert(call.headers.end(), target.extraHeaders.begin(), target.extraHeaders.end());
  call.body = dumpJSON(body);
  call.secrets = {target.token};
  auto reply = send(ctx, call);
  if (!reply) return fail(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return fail(Error(maskSecrets(fmt::format("error, status code: {}, status: {}, message: {}", reply->status,
                                              reply->statusLine, serviceMessage(reply->body)),
                                  call.secrets)));
  }
  auto content = firstChoice(reply->body);
  if (!content) return fail(content.error().rewrap(maskSecrets(content.error().message(), call.secrets)));
  return content;
}

}  // namespace quorvel::llm
