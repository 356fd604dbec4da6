// A JSON store in the install root (settings.json, session.json): its path is
// fixed on first use, reads share its lock and a write holds it alone. Writes
// replace the file atomically, since the process may end at any moment when
// its window closes.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace quorvel::handlers {

class StoreFile {
 public:
  explicit StoreFile(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // The absolute path: working directory joined with the name.
  const std::string& path();

  // Reads the store's JSON. A missing file gives a null value. Text that is
  // not JSON gives a null value and prints the warning to standard output.
  // Other read failures are returned.
  Result<OrderedJson> read();
  Status write(const OrderedJson& value);

 private:
  std::string name_;
  std::string path_;
  std::once_flag pathOnce_;
  std::shared_mutex mu_;
};

// Prints "Warning: <name> contains invalid JSON, using defaults: <why>".
void warnInvalidStore(const std::string& name, const std::string& why);

}  // namespace quorvel::handlers
