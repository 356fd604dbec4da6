// Inception Labs' "mercury" model on its OpenAI-compatible API:
// INSEPTION_TOKEN and INSEPTION_URL (the API base with its /v1 path).
#include "cmd/llm/chat.h"
#include "core/config.h"

namespace quorvel::llm {

std::unique_ptr<Provider> newInseptionProvider(const Options& o) {
  if (!reloadEnv(o)) return nullptr;
  std::string token = config::get("INSEPTION_TOKEN");
  if (token.empty()) return nullptr;
  ChatTarget target{settingOr("INSEPTION_URL", kDefaultInseptionURL), std::move(token), {}};
  return std::make_unique<CompatibleProvider>("Inseption", std::move(target), "mercury", o.limits.call);
}

}  // namespace quorvel::llm
