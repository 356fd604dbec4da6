// The chat-completion request of OpenAI-compatible services (Polza,
// Inception Labs, OpenAI, and OpenRouter's own client on top of it), and the
// check prompt that every provider sends.
#pragma once

#include <string>
#include <vector>

#include "cmd/llm/llm.h"
#include "cmd/llm/transport.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvel::llm {

struct ChatMessage {
  std::string role;
  std::string content;
};

// The two messages of a check: the system message (with the guidance under
// its heading when there is any) and the user message with the passage.
std::vector<ChatMessage> checkPrompt(const std::string& text, const std::string& guidance);

// "A reply without any choice" of every client.
extern const ErrorKind kNoChoices;  // "no choices in the response"

struct ChatTarget {
  std::string baseURL;  // requests go to baseURL + "/chat/completions"
  std::string token;    // sent as a bearer token
  std::vector<std::string> extraHeaders;
};

// One chat completion with `model` and `messages` and no other parameter.
// Gives the content of the first choice's message. A status other than 2xx
// fails with "error, status code: N, status: <line>, message: <the service's
// message>"; a reply without choices fails with kNoChoices. Every failure
// text has the token masked.
Result<std::string> chatCompletion(const Context& ctx, const ChatTarget& target, const std::string& model,
                                   const std::vector<ChatMessage>& messages);

// The service's own message in a failure reply: error.message of a JSON
// body, else the body itself (shortened).
std::string serviceMessage(const std::string& body);

// The content of choices[0].message.content of a reply body; kNoChoices
// (with the service's error message, when it sent one) otherwise.
Result<std::string> firstChoice(const std::string& body);

// A provider on an OpenAI-compatible service: one chat completion per
// check under its own time limit. Polza, Inseption and OpenAI are this with
// their own settings.
class CompatibleProvider : public Provider {
 public:
  CompatibleProvider(std::string name, ChatTarget target, std::string model, std::chrono::milliseconds limit)
      : name_(std::move(name)), target_(std::move(target)), model_(std::move(model)), limit_(limit) {}
  Result<std::string> CheckText(const Context& ctx, const std::string& text, const std::string& guidance) override {
    return chatCompletion(ctx.withTimeout(limit_), target_, model_, checkPrompt(text, guidance));
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  ChatTarget target_;
  std::string model_;
  std::chrono::milliseconds limit_;
};

}  // namespace quorvel::llm
