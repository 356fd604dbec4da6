// The program's configuration: the process environment as it was at start,
// filled in from .env, then changed only through this store. Every reader
// goes through here instead of getenv, so a change made by the settings
// endpoint never races a reader (glibc's setenv is not safe against
// concurrent getenv).
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace quorvel::config {

// The value of a key, "" when unset.
std::string get(const std::string& key);
std::optional<std::string> lookup(const std::string& key);
// True exactly when the value is "true".
bool isTrue(const std::string& key);

void set(const std::string& key, const std::string& value);
void unset(const std::string& key);

// Loads a .env file: keys that are already set keep their value.
Status loadDotEnv(const std::string& path);

}  // namespace quorvel::config
