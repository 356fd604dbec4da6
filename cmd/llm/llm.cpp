#include "cmd/llm/llm.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/config.h"

namespace quorvel::llm {

const ErrorKind kAINotConfigured{"выбранный ИИ не настроен"};

namespace llm_detail {
std::mutex optionsMu;
Options& options() {
  static Options o;
  return o;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace llm_detail

Options currentOptions() {
  std::lock_guard lock(llm_detail::optionsMu);
  return llm_detail::options();
}

void setOptions(Options options) {
  std::lock_guard lock(llm_detail::optionsMu);
  llm_detail::options() = std::move(options);
}

std::string settingOr(const std::string& key, const char* fallback) {
  std::string v = config::get(key);
  return v.empty() ? std::string(fallback) : v;
}

bool reloadEnv(const Options& o) { return config::loadDotEnv(o.envPath).has_value(); }

void trace(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string resolveAIProvider(std::string_view value) {
  const std::string v = llm_detail::lowerASCII(llm_detail::trimBlanks(value));
  if (v == "polza" || v == "openai" || v == "openrouter") return v;
  return "auto";
}

bool isNetworkError(const Error& err) {
  if (err.message().empty() && !err.is(kDeadlineExceeded)) return false;
  if (err.is(kDeadlineExceeded) && err.message() == kDeadlineExceeded.text) return true;
  const std::string text = llm_detail::lowerASCII(err.message());
  for (const char* marker : {"no such host", "dial tcp", "timeout", "deadline exceeded", "connection refused",
                             "network is unreachable", "temporary failure", "dns"})
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

LLM::LLM(std::vector<std::unique_ptr<Provider>> providers, bool explicitUnconfigured)
    : providers_(std::move(providers)), explicitUnconfigured_(explicitUnconfigured) {}

int LLM::chosen() const {
  std::shared_lock lock(mu_);
  return chosen_;
}

Result<std::string> LLM::CheckText(const Context& ctx, const std::string& text, const std::string& guidance) {
  if (providers_.empty()) {
    if (explicitUnconfigured_) return fail(Error(kAINotConfigured));
    trace("[CheckText] All providers have network errors, returning early");
    return std::string();
  }
  Error last;
  for (std::size_t i = 0; i < providers_.size(); ++i) {
    auto& p = *providers_[i];
    auto out = p.CheckText(ctx, text, guidance);
    if (out) {
      {
        std::unique_lock lock(mu_);
        chosen_ = static_cast<int>(i);
      }
      trace("[CheckText] Model used:  " + p.Name());
      return out;
    }
    last = out.error();
    if (isNetworkError(last))
      trace("[CheckText] Network error detected for  " + p.Name() + " , skipping:  " + last.message());
  }
  trace("[CheckText] All providers failed, last error:  " + last.message());
  return fail(last);
}

std::unique_ptr<LLM> NewLLM(const Context& ctx) { return NewLLM(ctx, currentOptions()); }

std::unique_ptr<LLM> NewLLM(const Context& ctx, const Options& options) {
  const std::string mode = resolveAIProvider(config::get("AI_PROVIDER"));
  std::vector<std::unique_ptr<Provider>> list;
  if (mode != "auto") {
    std::unique_ptr<Provider> p = mode == "polza"    ? newPolzaProvider(options)
                                  : mode == "openai" ? newOpenAIProvider(options)
                                                     : newOpenRouterProvider(ctx, options);
    const bool unconfigured = !p;
    if (p) list.push_back(std::move(p));
    return std::make_unique<LLM>(std::move(list), unconfigured);
  }
  auto add = [&](std::unique_ptr<Provider> p) {
    if (p) list.push_back(std::move(p));
  };
  add(newPolzaProvider(options));
  add(newGigaChatProvider(options));
  add(newInseptionProvider(options));
  add(newOpenRouterProvider(ctx, options));
  add(newOpenAIProvider(options));
  return std::make_unique<LLM>(std::move(list), false);
}

}  // namespace quorvel::llm
