/*
 * Turns untyped JSON into records by walking a field table, and refuses the whole record at the
 * first value of a wrong type. decodeRecord looks each table key up in the input, not the other
 * way round, so an unknown key is never even examined. A tab session goes on to decodeTabSession,
 * which hands its tabs to decodeTab. Errors travel up as failed results, and no partial record is
 * returned. encodeRecord is a separate, later step on a decoded record.
 */
#include "cmd/handlers/record.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::handlers {

namespace {
std::string typeName(const OrderedJson& v) { return v.type_name(); }

// The text names the type of the offending value: the string "12" sent as fontSize gives "json:
// cannot unmarshal string into field fontSize of type number".
Error mismatch(const char* key, const OrderedJson& v, const char* want) {
  return Error("json: cannot unmarshal " + typeName(v) + " into field " + key + " of type " + want);
}

enum class Kind { Text, Flag, Count };
struct TabField {
  const char* key;
  Kind kind;
};
// decodeTab loops over this table, so a key without an entry here is lost from stored tabs.
constexpr TabField kTabFields[] = {
    {"path", Kind::Text},           {"name", Kind::Text},           {"type", Kind::Text},
    {"isPinned", Kind::Flag},       {"isTemporary", Kind::Flag},    {"cursorPosition", Kind::Count},
    {"scrollPosition", Kind::Count}, {"fontSize", Kind::Count},
};

// One tab of the session; null stays null.
Result<OrderedJson> decodeTab(const char* key, const OrderedJson& v) {
  if (v.is_null()) return OrderedJson(nullptr);
  if (!v.is_object()) return fail(mismatch(key, v, "tab"));
  OrderedJson tab = OrderedJson::object();
  for (const auto& f : kTabFields) {
    auto it = v.find(f.key);
    // Unlike the top-level fields, a tab keeps empty texts and zeros; just null and missing keys
    // are left out.
    if (it == v.end() || it->is_null()) continue;
    const bool fits = f.kind == Kind::Text   ? it->is_string()
                      : f.kind == Kind::Flag ? it->is_boolean()
                                             : it->is_number();
    if (!fits) return fail(mismatch(f.key, *it, f.kind == Kind::Text ? "string" : f.kind == Kind::Flag ? "bool" : "number"));
    tab[f.key] = *it;
  }
  return tab;
}

// The result has all three keys whatever was sent: an empty object becomes an empty pinned list
// with null for lastActive and activeTabPath.
Result<OrderedJson> decodeTabSession(const char* key, const OrderedJson& v) {
  if (!v.is_object()) return fail(mismatch(key, v, "tab session"));
  OrderedJson out = OrderedJson::object();
  OrderedJson pinned = OrderedJson::array();
  if (auto it = v.find("pinned"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return fail(mismatch("pinned", *it, "[]tab"));
    for (const auto& e : *it) {
      // A null element stays in the list as null, so the positions match what was sent.
      auto tab = decodeTab("pinned", e);
      if (!tab) return fail(tab.error());
      pinned.push_back(std::move(*tab));
    }
  }
  out["pinned"] = std::move(pinned);
  OrderedJson last(nullptr);
  if (auto it = v.find("lastActive"); it != v.end()) {
    auto tab = decodeTab("lastActive", *it);
    if (!tab) return fail(tab.error());
    last = std::move(*tab);
  }
  out["lastActive"] = std::move(last);
  OrderedJson active(nullptr);
  if (auto it = v.find("activeTabPath"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return fail(mismatch("activeTabPath", *it, "string"));
    active = *it;
  }
  out["activeTabPath"] = std::move(active);
  return out;
}
}  // namespace

Result<OrderedJson> decodeRecord(const OrderedJson& in, std::span<const FieldSpec> fields) {
  OrderedJson out = OrderedJson::object();
  if (in.is_null()) return out;
  if (!in.is_object()) return fail(Error("json: cannot unmarshal " + typeName(in) + " into record"));
  for (const auto& f : fields) {
    auto it = in.find(f.key);
    // Null is sorted out here, so no case below meets a null field, though elements of lists and
    // maps may still be null.
    if (it == in.end() || it->is_null()) continue;
    const OrderedJson& v = *it;
    switch (f.type) {
      case FieldType::Bool:
        if (!v.is_boolean()) return fail(mismatch(f.key, v, "bool"));
        out[f.key] = v;
        break;
      case FieldType::String:
        if (!v.is_string()) return fail(mismatch(f.key, v, "string"));
        if (!v.get_ref<const std::string&>().empty()) out[f.key] = v;
        break;
      case FieldType::Number:
        if (!v.is_number()) return fail(mismatch(f.key, v, "number"));
        out[f.key] = v;
        break;
      case FieldType::Int:
        // A number written as 5.0 is parsed as a float and refused here, while Number accepts both
        // forms.
        if (!v.is_number_integer()) return fail(mismatch(f.key, v, "int"));
        if (v.get<long long>() != 0) out[f.key] = v;
        break;
      case FieldType::BoolMap: {
        if (!v.is_object()) return fail(mismatch(f.key, v, "map[string]bool"));
        std::vector<std::pair<std::string, bool>> entries;
        for (auto e = v.begin(); e != v.end(); ++e) {
          if (e->is_null()) {
            entries.emplace_back(e.key(), false);
            continue;
          }
          if (!e->is_boolean()) return fail(mismatch(f.key, *e, "bool"));
          entries.emplace_back(e.key(), e->get<bool>());
        }
        // Sorted by key, so the stored order does not depend on the order the page sent.
        std::sort(entries.begin(), entries.end());
        OrderedJson m = OrderedJson::object();
        for (auto& [k, b] : entries) m[k] = b;
        out[f.key] = std::move(m);
        break;
      }
      case FieldType::StringList: {
        if (!v.is_array()) return fail(mismatch(f.key, v, "[]string"));
        OrderedJson list = OrderedJson::array();
        for (const auto& e : v) {
          if (e.is_null()) {
            // Null becomes an empty text: a list of "a" and null is stored as "a" and "". A list
            // holding just null is therefore not empty and is kept.
            list.push_back("");
            continue;
          }
          if (!e.is_string()) return fail(mismatch(f.key, e, "string"));
          list.push_back(e);
        }
        if (!list.empty()) out[f.key] = std::move(list);
        break;
      }
      case FieldType::StringMap: {
        if (!v.is_object()) return fail(mismatch(f.key, v, "map[string]string"));
        OrderedJson m = OrderedJson::object();
        for (auto e = v.begin(); e != v.end(); ++e) {
          // A null value is refused here, while BoolMap reads it as false.
          if (!e->is_string()) return fail(mismatch(f.key, *e, "string"));
          m[e.key()] = *e;
        }
        out[f.key] = std::move(m);
        break;
      }
      case FieldType::TabSession: {
        auto tabs = decodeTabSession(f.key, v);
        if (!tabs) return fail(tabs.error());
        out[f.key] = std::move(*tabs);
        break;
      }
    }
  }
  return out;
}

OrderedJson encodeRecord(OrderedJson rec, std::span<const FieldSpec> fields) {
  for (const auto& f : fields) {
    // Just BoolMap fields are looked at; an empty StringMap stays in the encoding.
    if (f.type != FieldType::BoolMap) continue;
    auto it = rec.find(f.key);
    if (it != rec.end() && it->empty()) rec.erase(it);
  }
  return rec;
}

}  // namespace quorvel::handlers
