/*
 * Holds the settings in one map behind a reader/writer lock, copied from the process environment
 * on first use. Readers get copies of values under a shared lock; changes take the exclusive lock
 * and touch only the map, never environ itself.
 */
#include "core/config.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/dotenv.h"
#include "core/files.h"

extern char** environ;

namespace quorvel::config {

namespace {
struct Store {
  std::shared_mutex mu;
  std::map<std::string, std::string> values;
  Store() {
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      // Splits at the first '=', so A=b=c gives A the value b=c.
      if (eq != std::string::npos) values.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
  }
};
Store& store() {
  static Store s;
  return s;
}
}  // namespace

std::optional<std::string> lookup(const std::string& key) {
  auto& s = store();
  std::shared_lock lock(s.mu);
  auto it = s.values.find(key);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

std::string get(const std::string& key) { return lookup(key).value_or(""); }

bool isTrue(const std::string& key) { return get(key) == "true"; }

void set(const std::string& key, const std::string& value) {
  auto& s = store();
  std::unique_lock lock(s.mu);
  s.values[key] = value;
}

void unset(const std::string& key) {
  auto& s = store();
  std::unique_lock lock(s.mu);
  s.values.erase(key);
}

Status loadDotEnv(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto entries = dotenv::parse(*text);
  if (!entries) return fail(entries.error());
  auto& s = store();
  std::unique_lock lock(s.mu);
  // emplace leaves existing keys alone, so of two lines with the same key the first wins. Parsing
  // finished before the lock, so a malformed line changes nothing.
  for (auto& [k, v] : *entries) s.values.emplace(k, v);
  return {};
}

}  // namespace quorvel::config
