// Polza: an OpenAI-compatible service; POLZA_TOKEN, POLZA_MODEL ("gpt-4"
// when empty) and POLZA_URL (the API base with its /api/v1 path).
#include "cmd/llm/chat.h"
#include "core/config.h"

namespace quorvel::llm {

std::unique_ptr<Provider> newPolzaProvider(const Options& o) {
  if (!reloadEnv(o)) return nullptr;
  std::string token = config::get("POLZA_TOKEN");
  if (token.empty()) return nullptr;
  ChatTarget target{settingOr("POLZA_URL", kDefaultPolzaURL), std::move(token), {}};
  return std::make_unique<CompatibleProvider>("Polza", std::move(target), settingOr("POLZA_MODEL", "gpt-4"),
                                              o.limits.call);
}

}  // namespace quorvel::llm
