// What every endpoint of the version store, its servers and the attach
// dialog shares: the error record with its four writers, the lookup of the
// open store, and the readers of JSON bodies and integer query values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "internal/httpserver/http.h"

namespace quorvel::versions {
class Service;
}

namespace quorvel::handlers {

// The machine-readable code of a failure; the page shows the message.
using ErrorCode = std::string_view;

// Answers 405 "Method not allowed" unless the method is one of `methods`.
bool allowMethods(http::Request& r, http::Response& w, std::initializer_list<std::string_view> methods);

// A JSON array of `items`, [] when there are none.
template <class T, class F>
OrderedJson listJSON(const std::vector<T>& items, F toJSON) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(toJSON(item));
  return out;
}

// The table's Russian message of a code ("" for a code outside it).
std::string_view messageOf(ErrorCode code);

// The code and status of a failure of the version store.
std::pair<ErrorCode, int> classifyError(const Error& err);

// {"code","message"} with the table's message; 500 and above are logged.
void writeAPIError(http::Response& w, const Error& err);
// writeAPIError for a failure about `path`: a name the library's rules
// refuse is answered 400 bad_path with what is wrong with it.
void writeAPIErrorFor(http::Response& w, const Error& err, std::string_view path);
// The Russian text writeAPIError sends for `err`: the table's, or one that
// names the place a failure is about.
std::string apiErrorText(const Error& err);
// `text` with the cause of a full disk or a read-only library put before its
// closing full stop ("…: на диске нет места."); unchanged for other failures.
std::string withDiskCause(std::string_view text, const Error& err);
// {"code","message"} exactly as given; nothing logged.
void writeCoded(http::Response& w, ErrorCode code, int status, std::string_view message);
void writeSyncError(http::Response& w, const Error& err);
void writeRemoteError(http::Response& w, const Error& err);
void writeAttachError(http::Response& w, const Error& err);

// The open library's store, or false after answering 503 no_repository.
std::pair<std::shared_ptr<versions::Service>, bool> requireVersions(http::Response& w);
// The method test, then the store: most handlers' first steps. Null after
// either answered.
std::shared_ptr<versions::Service> methodThenStore(http::Request& r, http::Response& w,
                                                   std::initializer_list<std::string_view> methods);
// False after answering 409 foreign_version for a store made by another program.
bool autosaveGuard(http::Response& w, versions::Service& svc);

// The accepted shape of a request body: its keys and their JSON types. A
// null value is accepted for any key and reads as absent.
enum class BodyType { String, Bool, Int, Strings, Object };
struct BodyField {
  std::string_view name;
  BodyType type;
  const std::vector<BodyField>* nested = nullptr;  // the keys of an Object
};
using BodyShape = std::vector<BodyField>;

// Reads a JSON body sent as application/json, at most 1 MiB, whose first
// value is an object of `shape`. Anything else is answered 404 not_watched
// and gives nothing.
std::optional<Json> decodeBody(http::Response& w, http::Request& r, const BodyShape& shape);

// Values of a decoded body; an absent or null key gives the empty value.
bool present(const Json& body, std::string_view key);
std::string stringField(const Json& body, std::string_view key);
bool boolField(const Json& body, std::string_view key);
int64_t intField(const Json& body, std::string_view key);
std::vector<std::string> stringsField(const Json& body, std::string_view key);

// The first value of a query parameter as a decimal integer; absent, empty,
// unparsable or negative values give 0.
int queryInt(const http::Request& r, std::string_view name);

// Blank: empty after trimming white space.
bool blank(std::string_view s);

// An error text with the user part of every address in it hidden, for
// replies and log lines.
std::string withoutCredentials(std::string_view text);

}  // namespace quorvel::handlers
