// A small process-wide table from a preview's token to what the preview
// showed, carried to the choice that follows it. It keeps the newest
// `Limit` tokens, the oldest going first, and gives each value back once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::versions {

template <typename Value, std::size_t Limit>
class TokenTable {
 public:
  // A token remembered again keeps its place: only its value changes.
  void remember(const std::string& token, Value value) {
    std::lock_guard lk(mu_);
    if (!values_.contains(token)) order_.push_back(token);
    values_[token] = std::move(value);
    while (order_.size() > Limit) {
      values_.erase(order_.front());
      order_.pop_front();
    }
  }

  std::optional<Value> recall(const std::string& token) {
    std::lock_guard lk(mu_);
    auto it = values_.find(token);
    if (it == values_.end()) return std::nullopt;
    Value v = std::move(it->second);
    values_.erase(it);
    if (auto pos = std::find(order_.begin(), order_.end(), token); pos != order_.end()) order_.erase(pos);
    return v;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Value> values_;
  std::deque<std::string> order_;  // first remembered first
};

}  // namespace quorvel::versions
