// The language-model layer of the AI text check: five providers behind one
// interface, and the LLM that picks which of them take part in one check and
// asks them in turn until one answers.
//
// Everything here lives for one check: the endpoint builds a fresh LLM with
// NewLLM for every request, so a token, address or AI_PROVIDER changed in the
// settings applies to the next check. Settings come from the configuration
// store (core/config.h); the constructors load .env into it first (keys
// already set keep their values). Trace lines go to standard error; no text
// leaving this layer (trace, error) holds a token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quorvel::llm {

// The provider named by AI_PROVIDER is not configured.
extern const ErrorKind kAINotConfigured;  // "выбранный ИИ не настроен"

class Provider {
 public:
  virtual ~Provider() = default;
  // The corrected text as the service gave it (possibly empty).
  virtual Result<std::string> CheckText(const Context& ctx, const std::string& text, const std::string& guidance) = 0;
  // "Polza", "GigaChat", "Inseption", "OpenRouter" or "OpenAI"; for trace lines only.
  virtual std::string Name() const = 0;
};

// How long a check may wait. The program uses the defaults; tests shorten
// them so a hanging service costs milliseconds.
struct Limits {
  std::chrono::milliseconds call{25000};          // one chat completion (each OpenRouter model too)
  std::chrono::milliseconds gigachat{30000};      // GigaChat's token step and completion together
  std::chrono::milliseconds modelListing{25000};  // OpenRouter's model list
};

struct Options {
  std::string envPath = ".env";  // reloaded by every constructor but GigaChat's
  Limits limits;
};

// The options NewLLM uses (process-wide, guarded).
Options currentOptions();
void setOptions(Options options);

// Public service addresses; each can be replaced by the setting of the same
// name (OPENAI_URL has no default: OpenAI is configured by its three keys).
inline constexpr const char* kDefaultPolzaURL = "https://api.polza.ai/api/v1";
inline constexpr const char* kDefaultInseptionURL = "https://api.inceptionlabs.ai/v1";
inline constexpr const char* kDefaultOpenRouterURL = "https://openrouter.ai/api/v1";
inline constexpr const char* kDefaultGigaChatURL = "https://gigachat.devices.sberbank.ru";
inline constexpr const char* kDefaultGigaChatAuthURL = "https://ngw.devices.sberbank.ru:9443/api/v2/oauth";

// The setting `key`, or `fallback` when it is empty.
std::string settingOr(const std::string& key, const char* fallback);

// The constructors: the provider, or nullptr when it is not configured. Only
// OpenRouter's may contact its service (to list free models when no model
// is set).
std::unique_ptr<Provider> newPolzaProvider(const Options& o);
std::unique_ptr<Provider> newGigaChatProvider(const Options& o);
std::unique_ptr<Provider> newInseptionProvider(const Options& o);
std::unique_ptr<Provider> newOpenRouterProvider(const Context& ctx, const Options& o);
std::unique_ptr<Provider> newOpenAIProvider(const Options& o);

// "polza", "openai" or "openrouter" for exactly those values (blanks around
// and letter case ignored), else "auto".
std::string resolveAIProvider(std::string_view value);

// Whether a provider's failure looks like a network failure; it only picks
// the trace line.
bool isNetworkError(const Error& err);

class LLM {
 public:
  LLM(std::vector<std::unique_ptr<Provider>> providers, bool explicitUnconfigured);
  // Asks the providers in order until one answers (an empty text is an
  // answer). Every provider failing gives the last one's error unchanged.
  Result<std::string> CheckText(const Context& ctx, const std::string& text, const std::string& guidance);
  // Index of the provider that answered, -1 until one has.
  int chosen() const;
  std::size_t size() const { return providers_.size(); }
  const Provider& provider(std::size_t i) const { return *providers_[i]; }

 private:
  std::vector<std::unique_ptr<Provider>> providers_;
  int chosen_ = -1;
  mutable std::shared_mutex mu_;
  bool explicitUnconfigured_ = false;
};

// Reads AI_PROVIDER and builds the providers of one check. Never fails.
std::unique_ptr<LLM> NewLLM(const Context& ctx);
std::unique_ptr<LLM> NewLLM(const Context& ctx, const Options& options);

// Loads the .env file of the options into the configuration store; false
// when it cannot be read or parsed (the provider then counts as not
// configured).
bool reloadEnv(const Options& o);

// Writes one trace line (a line feed is added) to standard error.
void trace(const std::string& line);

// --- OpenRouter's model choice ---------------------------------------------

// The trimmed OPENROUTER_MODEL alone when it is not empty, else `listing()`.
std::vector<std::string> openRouterModels(const std::string& setting,
                                          const std::function<std::vector<std::string>()>& listing);
// The free models of a /models reply body, in the service's order: every
// model whose id contains ":free" or whose lower-cased name contains "free".
std::vector<std::string> freeModelsOf(const std::string& body);
// The order of trying: deepseek/, then qwen/, then google/, then the rest,
// each group in list order; duplicates dropped.
std::vector<std::string> openRouterOrder(const std::vector<std::string>& models);

// GigaChat calls still running in their own task (a test waits for none).
int gigaChatTasksRunning();

}  // namespace quorvel::llm
