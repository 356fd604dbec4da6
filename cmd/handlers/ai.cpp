// POST /api/ai/check: one passage checked by the language-model providers,
// with the guidance files beside its document. Registered behind the
// library-epoch guard; the server's cross-site refusal keeps other web pages
// from spending the user's tokens through it.
#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-ai.h"
#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/reply.h"
#include "cmd/llm/llm.h"
#include "core/json.h"

namespace quorvel::handlers {

namespace ai_detail {

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

void answer(http::Response& w, int status, const std::string& original, const std::string& corrected,
            const std::string& error = {}, const std::string& code = {}) {
  OrderedJson out = OrderedJson::object();
  out["original"] = original;
  out["corrected"] = corrected;
  if (!error.empty()) out["error"] = error;
  if (!code.empty()) out["code"] = code;
  w.json(status, out);
}

struct CheckRequest {
  std::string text, filePath;
};

// The request body; keys other than text and filePath are ignored, a null
// value reads as empty.
std::optional<CheckRequest> parseRequest(const std::string& body) {
  auto parsed = parseJSON(body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::nullopt;
  Json& j = *parsed;
  CheckRequest req;
  if (j.is_null()) return req;
  for (auto [key, target] : {std::pair{"text", &req.text}, std::pair{"filePath", &req.filePath}}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_string()) return std::nullopt;
    *target = j[key].get<std::string>();
  }
  return req;
}

}  // namespace ai_detail

std::pair<std::string, std::string> aiCheckError(const Error& err) {
  if (is(err, llm::kAINotConfigured))
    return {"ai_not_configured", "Выбранный ИИ не настроен: проверьте токен, адрес и модель в «Настройках»"};
  return {"", err.message()};
}

void CheckTextWithAI(http::Request& r, http::Response& w) {
  using namespace ai_detail;
  if (!requireMethod(r, w, "POST")) return;
  const std::string root = DocumentsDir();
  auto req = parseRequest(r.body);
  if (!req) return answer(w, 400, "", "", "Invalid request body");
  if (req->text.empty()) return answer(w, 400, "", "", "Text is empty");
  if (codePoints(req->text) > kAICheckMaxChars)
    return answer(w, 400, "", "", "Text too long (max " + std::to_string(kAICheckMaxChars) + " characters)");
  auto model = llm::NewLLM(r.ctx);
  // Without a library there is nothing beside the document to read.
  const std::string guidance = root.empty() ? "" : GetGuidanceForFile(root, req->filePath);
  auto corrected = model->CheckText(r.ctx, req->text, guidance);
  if (!corrected) {
    auto [code, message] = aiCheckError(corrected.error());
    return answer(w, 500, "", "", message, code);
  }
  answer(w, 200, req->text, *corrected);
}

}  // namespace quorvel::handlers
