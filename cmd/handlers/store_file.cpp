/*
 * Keeps a JSON value in a file under a shared mutex: read parses it under the shared lock, write
 * replaces it under the exclusive one, and both get the location from path.
 */
#include "cmd/handlers/store_file.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/log.h"

namespace quorvel::handlers {

const std::string& StoreFile::path() {
  std::call_once(pathOnce_, [this] {
    // If the working directory cannot be read, the "./" form is kept for the object's whole life,
    // since this runs once.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    path_ = ec ? "./" + name_ : (cwd / name_).string();
  });
  return path_;
}

void warnInvalidStore(const std::string& name, const std::string& why) {
  log::warnStdout("Warning: " + name + " contains invalid JSON, using defaults: " + why);
}

Result<OrderedJson> StoreFile::read() {
  std::shared_lock lock(mu_);
  auto text = readFile(path());
  if (!text) {
    if (text.error().is(kNotExist)) return OrderedJson();
    return fail(text.error());
  }
  auto parsed = parseOrderedJSON(*text);
  if (!parsed) {
    warnInvalidStore(name_, parsed.error().message());
    return OrderedJson();
  }
  return std::move(*parsed);
}

Status StoreFile::write(const OrderedJson& value) {
  std::string text = dumpJSON(value, 2);
  // Empty output counts as a failed encoding, so the existing file is left untouched.
  if (text.empty()) return fail(Error("encode " + name_));
  std::unique_lock lock(mu_);
  return replaceFileAtomic(path(), text, "." + name_ + "-", 0644);
}

}  // namespace quorvel::handlers
