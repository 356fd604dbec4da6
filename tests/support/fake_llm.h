// A fake language-model service on 127.0.0.1 for the AI check tests. It
// speaks the three protocols the providers use, each under a path prefix
// the test points a provider at:
//   <prefix>/chat/completions      OpenAI-compatible completions (Polza,
//                                  Inseption, OpenAI, OpenRouter)
//   <prefix>/models                OpenRouter's model list
//   <prefix>/oauth                 GigaChat's token step
//   <prefix>/api/v1/chat/completions  GigaChat's completions
// What each request gets is decided by the test's script; every request is
// recorded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpserver/router.h"
#include "tests/support/http_client.h"

namespace quorvel::testing {

class FakeLLM {
 public:
  struct Seen {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    std::string model() const;  // "model" of a JSON body
  };
  struct Answer {
    int status = 200;
    std::string body;
    bool hang = false;  // no answer until the client leaves (at most 10 s)
    std::vector<std::pair<std::string, std::string>> headers;
  };
  using Script = std::function<Answer(const Seen&)>;

  FakeLLM();
  ~FakeLLM();
  int port() const;
  // "http://127.0.0.1:<port>" + prefix
  std::string url(const std::string& prefix) const;

  // The script for requests under `prefix` (longest prefix wins). Without
  // one a request is answered 404.
  void on(const std::string& prefix, Script script);

  std::vector<Seen> requests() const;
  std::vector<Seen> requestsUnder(const std::string& prefix) const;
  void clear();

  // Answers in the services' shapes.
  static Answer reply(const std::string& content);
  static Answer status(int code, const std::string& message);
  static Answer noChoices();
  static Answer hang();
  static Answer token(const std::string& accessToken);
  static Answer models(const std::vector<std::pair<std::string, std::string>>& idAndName);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<Seen> seen_;
  http::Router router_;
  std::unique_ptr<TestServer> server_;
  void serve(http::Request& r, http::Response& w);
};

}  // namespace quorvel::testing
