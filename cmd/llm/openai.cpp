// Any OpenAI-compatible service the user names: configured only when
// OPENAI_TOKEN, OPENAI_URL (the base address, used as written) and
// OPENAI_MODEL are all set.
#include "cmd/llm/chat.h"
#include "core/config.h"

namespace quorvel::llm {

std::unique_ptr<Provider> newOpenAIProvider(const Options& o) {
  if (!reloadEnv(o)) return nullptr;
  std::string token = config::get("OPENAI_TOKEN");
  std::string url = config::get("OPENAI_URL");
  std::string model = config::get("OPENAI_MODEL");
  if (token.empty() || url.empty() || model.empty()) return nullptr;
  ChatTarget target{std::move(url), std::move(token), {}};
  return std::make_unique<CompatibleProvider>("OpenAI", std::move(target), std::move(model), o.limits.call);
}

}  // namespace quorvel::llm
