/*
 * Serves scripted answers over a real loopback HTTP connection. Requests reach one catch-all
 * handler, which records them, picks the script with the longest matching prefix, runs it and
 * writes the Answer it returns. The server's threads and the test's thread share the scripts and
 * the record, so both are touched only under mu_. A script has to be set before the request it is
 * meant for arrives, or that request gets a 404.
 */
#include "tests/support/fake_llm.h"

#include <strings.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

namespace quorvel::testing {

// Names are compared without regard to case and the first match wins. An absent header and an
// empty one both give "", which is why hasHeader exists.
std::string FakeLLM::Seen::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

bool FakeLLM::Seen::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

std::string FakeLLM::Seen::model() const {
  // With exceptions turned off, a body that is not JSON parses to a discarded value; is_object()
  // is false for it and the result is "".
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("model") && j["model"].is_string()) return j["model"];
  return {};
}

FakeLLM::FakeLLM() {
  router_.handle("/", [this](http::Request& r, http::Response& w) { serve(r, w); });
  // The route is registered first because TestServer starts serving inside its constructor. The
  // probe after it returns once a request has been through the accept loop.
  server_ = std::make_unique<TestServer>(router_);
  (void)request(server_->port(), "GET", "/__ready");
}

FakeLLM::~FakeLLM() = default;

int FakeLLM::port() const { return server_->port(); }

std::string FakeLLM::url(const std::string& prefix) const {
  return "http://127.0.0.1:" + std::to_string(port()) + prefix;
}

void FakeLLM::on(const std::string& prefix, Script script) {
  std::lock_guard lock(mu_);
  scripts_[prefix] = std::move(script);
}

std::vector<FakeLLM::Seen> FakeLLM::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<FakeLLM::Seen> FakeLLM::requestsUnder(const std::string& prefix) const {
  std::vector<Seen> out;
  // requests() hands over a copy taken under the lock, so the filter runs without holding mu_.
  for (auto& s : requests())
    if (s.path.starts_with(prefix)) out.push_back(s);
  return out;
}

void FakeLLM::clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

FakeLLM::Answer FakeLLM::reply(const std::string& content) {
  nlohmann::json j = {{"id", "x"},
                      {"object", "chat.completion"},
                      {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return {200, j.dump(), false, {{"Content-Type", "application/json"}}};
}

FakeLLM::Answer FakeLLM::status(int code, const std::string& message) {
  nlohmann::json j = {{"error", {{"message", message}, {"code", code}}}};
  return {code, j.dump(), false, {{"Content-Type", "application/json"}}};
}

FakeLLM::Answer FakeLLM::noChoices() { return {200, R"({"id":"x","choices":[]})", false, {}}; }

FakeLLM::Answer FakeLLM::hang() { return {200, "", true, {}}; }

FakeLLM::Answer FakeLLM::token(const std::string& accessToken) {
  nlohmann::json j = {{"access_token", accessToken}, {"expires_at", 4102444800000LL}};
  return {200, j.dump(), false, {{"Content-Type", "application/json"}}};
}

FakeLLM::Answer FakeLLM::models(const std::vector<std::pair<std::string, std::string>>& idAndName) {
  // Starting from array() makes an empty list come out as [] and not as null.
  nlohmann::json data = nlohmann::json::array();
  for (const auto& [id, name] : idAndName) data.push_back({{"id", id}, {"name", name}});
  return {200, nlohmann::json{{"data", data}}.dump(), false, {{"Content-Type", "application/json"}}};
}

void FakeLLM::serve(http::Request& r, http::Response& w) {
  if (r.path == "/__ready") return;
  Seen seen{r.method, r.path, r.body, r.headers};
  Script script;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    // For /a/b/chat with scripts at /a and /a/b, best goes 0, 2, 4 and the second one wins. The >=
    // lets an empty prefix match as a fallback.
    std::size_t best = 0;
    for (const auto& [prefix, s] : scripts_)
      if (r.path.starts_with(prefix) && prefix.size() >= best) {
        best = prefix.size();
        script = s;
      }
  }
  if (!script) {
    w.text(404, "404 page not found");
    return;
  }
  // Called on a copy and outside the lock, so a script may itself call on() or requests() without
  // deadlock.
  Answer a = script(seen);
  if (a.hang) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until && !r.ctx.done())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  w.setStatus(a.status);
  for (const auto& [k, v] : a.headers) w.setHeader(k, v);
  w.write(a.body);
}

}  // namespace quorvel::testing
