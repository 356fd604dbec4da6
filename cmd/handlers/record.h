// Typed JSON records of the install-root stores. A record is described by a
// table of its fields in JSON order; decoding keeps only those fields and
// checks their types, encoding leaves out absent and empty ones.
#pragma once

#include <span>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace quorvel::handlers {

// StringMap: an object of texts. TabSession: the page's record of its open
// tabs, {"pinned": [tab...], "lastActive": tab or null, "activeTabPath":
// text or null}, a tab being {"path", "name", "type": texts, "isPinned",
// "isTemporary": booleans, "cursorPosition", "scrollPosition", "fontSize":
// numbers}; other keys are dropped, a value of another type refuses the
// record. Nothing nests deeper than that, so what is stored never grows
// faster than what was sent.
enum class FieldType { Bool, String, Number, Int, BoolMap, StringList, StringMap, TabSession };

struct FieldSpec {
  const char* key;
  FieldType type;
};

// The record's fields of `in` in table order, type-checked. Null and missing
// fields are absent. Empty strings, zero integers and empty lists are absent
// too; an empty map stays (it counts as present until encoded).
Result<OrderedJson> decodeRecord(const OrderedJson& in, std::span<const FieldSpec> fields);

// Drops what an encoding leaves out (empty maps).
OrderedJson encodeRecord(OrderedJson rec, std::span<const FieldSpec> fields);

}  // namespace quorvel::handlers
