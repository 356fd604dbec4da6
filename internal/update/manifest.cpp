/*
 * Turns manifest bytes into a Manifest and refuses those whose archive references break the rules.
 * ParseManifest has decode parse the JSON, where field finds a key and readText, readInt and
 * readFileRef check its type and fill one member at a time. The schema is checked next, then
 * validateFileRef runs over Files in key order. The first failure ends the work, and its message
 * gets context on the way out.
 */
#include "internal/update/manifest.h"

#include <strings.h>

#include <cctype>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "internal/update/errors.h"
#include "internal/update/url.h"

namespace quorvel::update {

namespace {

// The reader follows the usual lenient rules of JSON decoding into a record:
// a key names a field in any letter case (an exact match preferred), null
// leaves a field as it is, and a value of the wrong type is an error.
const OrderedJson* field(const OrderedJson& obj, std::string_view name, std::string& foundKey) {
  const OrderedJson* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // An exact match wins even after a looser one: with "URL" before "url", asking for "url"
    // returns the second. Without one, the first key that differs only in case is used.
    if (it.key() == name) {
      foundKey = it.key();
      return &it.value();
    }
    // Equal lengths are required first, since strncasecmp compares only name.size() characters and
    // would take a longer key with the same start.
    if (!found && it.key().size() == name.size() && strncasecmp(it.key().c_str(), name.data(), name.size()) == 0) {
      found = &it.value();
      foundKey = it.key();
    }
  }
  return found;
}

Error typeError(std::string_view got, std::string_view path, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(got) + " into field " + std::string(path) + " of type " +
               std::string(want));
}

Status readText(const OrderedJson& obj, std::string_view name, std::string_view path, std::string& out) {
  std::string key;
  const OrderedJson* v = field(obj, name, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(v->type_name(), path, "string"));
  out = v->get<std::string>();
  return {};
}

Status readInt(const OrderedJson& obj, std::string_view name, std::string_view path, int64_t& out) {
  std::string key;
  const OrderedJson* v = field(obj, name, key);
  if (!v || v->is_null()) return {};
  // The unsigned case comes first because the library's is_number_integer is also true for
  // unsigned values, and get<int64_t> would wrap one above the int64 maximum, such as
  // 9223372036854775808.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(typeError("number " + v->dump(), path, "int64"));
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  // A number that gets this far is a floating-point one, so 1.0 is refused too.
  return fail(typeError(v->is_number() ? "number " + v->dump() : std::string(v->type_name()), path, "int64"));
}

Status readFileRef(const OrderedJson& v, const std::string& key, FileRef& out) {
  const std::string path = "files[" + quote(key) + "]";
  // A null entry keeps the empty FileRef, which ParseManifest then refuses with "url is empty".
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(typeError(v.type_name(), path, "object"));
  if (auto st = readText(v, "url", path + ".url", out.URL); !st) return st;
  if (auto st = readText(v, "sha256", path + ".sha256", out.SHA256); !st) return st;
  return readInt(v, "size", path + ".size", out.Size);
}

Result<Manifest> decode(std::string_view bytes) {
  auto doc = parseOrderedJSON(bytes);
  if (!doc) return fail(doc.error());
  Manifest m;
  // A document of just null gives a Manifest with Schema 0 and no files, which ParseManifest
  // accepts.
  if (doc->is_null()) return m;
  if (!doc->is_object()) return fail(typeError(doc->type_name(), "manifest", "object"));
  if (auto st = readInt(*doc, "schema", "schema", m.Schema); !st) return fail(st.error());
  struct {
    const char* name;
    std::string* out;
  } texts[] = {{"version", &m.Version}, {"released", &m.Released}, {"page", &m.Page},
               {"notes", &m.Notes},     {"moved_to", &m.MovedTo}};
  for (auto& t : texts)
    if (auto st = readText(*doc, t.name, t.name, *t.out); !st) return fail(st.error());
  std::string key;
  const OrderedJson* files = field(*doc, "files", key);
  if (files && !files->is_null()) {
    if (!files->is_object()) return fail(typeError(files->type_name(), "files", "object"));
    for (auto it = files->begin(); it != files->end(); ++it) {
      // A fresh FileRef for each entry keeps fields of a repeated key's earlier entry from showing
      // through.
      FileRef ref;
      if (auto st = readFileRef(it.value(), it.key(), ref); !st) return fail(st.error());
      m.Files[it.key()] = std::move(ref);  // a repeated key: the later one holds
    }
  }
  return m;
}

}  // namespace

Status validateFileRef(std::string_view url, std::string_view sha256, int64_t size) {
  if (url.empty()) return fail(Error("url is empty"));
  auto u = parseURL(url);
  if (!u) return fail(wrapf(u.error(), "url {}: {}", quote(url), u.error().message()));
  if (u->scheme != "http" && u->scheme != "https")
    return fail(errorf("url {}: scheme must be http or https", quote(url)));
  if (u->host.empty()) return fail(errorf("url {}: host is empty", quote(url)));
  if (sha256.size() != 64) return fail(errorf("sha256 {}: want exactly {} hex characters", quote(sha256), 64));
  for (char c : sha256)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return fail(errorf("sha256 {}: not hex", quote(sha256)));
  if (size <= 0) return fail(errorf("size {}: must be positive", size));
  // The ceiling itself is allowed: 209715200 passes and 209715201 does not.
  if (size > kMaxArchiveSize) return fail(errorf("size {}: exceeds the {}-byte ceiling", size, kMaxArchiveSize));
  return {};
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  auto m = decode(bytes);
  if (!m) return fail(wrapf(m.error(), "update: parse manifest: {}", m.error().message()));
  // Runs before the reference checks, so a manifest of a newer schema reports kUnsupportedSchema
  // even if its entries would also be refused.
  if (m->Schema > 1) {
    Error sentinel(kUnsupportedSchema);
    return fail(wrapf(sentinel, "{}: {}", sentinel.message(), m->Schema));
  }
  // std::map keeps the keys in ascending byte order.
  for (const auto& [key, ref] : m->Files)
    if (auto st = validateFileRef(ref.URL, ref.SHA256, ref.Size); !st)
      return fail(wrapf(st.error(), "update: manifest: files[{}]: {}", quote(key), st.error().message()));
  return m;
}

}  // namespace quorvel::update
