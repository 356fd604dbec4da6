/*
 * Answers GET and PUT for two JSON records, the editor settings and the interface session, each
 * kept in its own store file. Both share the same helpers, which are told by a field table what a
 * record may hold. A save is parsed, decoded against the table, checked if the record has a check,
 * then encoded and written; a read decodes the stored text against the same table. Only the
 * settings have a range check on saving and defaults filled in on GET, and those defaults are not
 * written back.
 */
#include "cmd/handlers/handlers-settings.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "cmd/handlers/record.h"
#include "cmd/handlers/reply.h"
#include "cmd/handlers/store_file.h"
#include "core/config.h"

namespace quorvel::handlers {

namespace {

// The order matters: settingsWithDefaults walks this table to build its answer, so a default whose
// key is not listed here would be dropped.
constexpr FieldSpec kSettingsFields[] = {
    {"autoSave", FieldType::Bool},           {"font", FieldType::String},
    {"fontScale", FieldType::Number},        {"defaultAlign", FieldType::String},
    {"insertImageAsLink", FieldType::Bool},  {"useExtendedHeaders", FieldType::Bool},
    {"paragraphSpacing", FieldType::Number}, {"useDialogColor", FieldType::Bool},
    {"dialogColorMode", FieldType::String},  {"dialogColorCustom", FieldType::String},
    {"useIndentParagraph", FieldType::Bool}, {"indentSize", FieldType::Number},
    {"useRules", FieldType::Bool},           {"rules", FieldType::BoolMap},
    {"useRulesMarkdown", FieldType::Bool},   {"rulesMarkdown", FieldType::BoolMap},
};

// Each name becomes a true entry in the default "rules" map. The names are sorted before use, so
// their order here has no effect.
constexpr const char* kRuleNames[] = {
    "autoCapitalizeParagraph", "spaceDashToEmDash",        "wordDashToEmDash",
    "openingQuotes",           "closingQuotes",            "removeSpaceBeforePunct",
    "spaceAfterPunct",         "collapseMultipleSpaces",   "capitalizeAfterSentenceEnd",
    "emDashAtParagraphStart",  "capitalizeAfterEmDash",    "fixDoubleCapitalsSpace",
    "fixDoubleCapitalsPunct",  "doubleSpaceToDot",
};

// The number settings and the ranges the page offers; anything outside
// would make the editor unreadable (a zero or negative scale, text ten times
// its size), so a save outside them is refused.
struct NumberRange {
  // Has to equal a key of kSettingsFields, or the range is never applied.
  const char* key;
  double min, max;
  // Sent to the page as it stands, as the body of the 400 reply.
  const char* refusal;
};
constexpr NumberRange kSettingsRanges[] = {
    {"fontScale", 0.5, 4, "Масштаб шрифта должен быть от 0,5 до 4."},
    {"paragraphSpacing", 0, 5, "Отступ между параграфами должен быть от 0 до 5 em."},
    {"indentSize", 1, 20, "Размер отступа должен быть от 1 до 20 символов."},
};

// The refusal for the first number outside its range, or nullptr.
const char* outOfRange(const OrderedJson& rec) {
  // Table order decides which refusal is given: with both fontScale and indentSize out of range,
  // only the one for fontScale is reported.
  for (const auto& r : kSettingsRanges) {
    auto it = rec.find(r.key);
    // A field left out is no error, so a record without these numbers passes.
    if (it == rec.end() || !it->is_number()) continue;
    const double v = it->get<double>();
    // Both ends are allowed: a fontScale of 0.5 or 4 passes, 4.1 is refused. Written as a negated
    // "inside" test, so a NaN, which fails every comparison, is refused too.
    if (!(v >= r.min && v <= r.max)) return r.refusal;
  }
  return nullptr;
}

// The static is built on the first call and shared by all callers, so settings reads and writes go
// through one StoreFile.
StoreFile& settingsFile() {
  static StoreFile f("settings.json");
  return f;
}

// Reads a store and keeps the record's fields; text that does not fit the
// record reads as empty with the store's warning.
Result<OrderedJson> readRecord(StoreFile& file, std::span<const FieldSpec> fields) {
  auto raw = file.read();
  // A failed read stays an error and ends as a 500, unlike unfit text below, which still lets the
  // page load with an empty record.
  if (!raw) return fail(raw.error());
  auto rec = decodeRecord(*raw, fields);
  if (!rec) {
    warnInvalidStore(file.name(), rec.error().message());
    return OrderedJson::object();
  }
  return std::move(*rec);
}

// Takes the whole Result, so a handler can pass on what its reader returned and the failure is
// answered in one place.
void handleGet(http::Response& w, const Result<OrderedJson>& rec,
               std::span<const FieldSpec> fields) {
  if (!rec) {
    w.text(500, rec.error().message());
    return;
  }
  w.json(200, encodeRecord(*rec, fields));
}

// `refuse` sees the decoded record and returns the text of the refusal, or nullptr to accept. It
// runs before the write, so a refused save leaves the stored file as it was.
void handleSave(http::Request& r, http::Response& w, StoreFile& file,
                std::span<const FieldSpec> fields, const char* (*refuse)(const OrderedJson&) = nullptr) {
  auto parsed = parseOrderedJSON(r.body);
  if (!parsed) {
    w.text(400, "Invalid JSON: " + parsed.error().message());
    return;
  }
  auto rec = decodeRecord(*parsed, fields);
  if (!rec) {
    w.text(400, "Invalid JSON: " + rec.error().message());
    return;
  }
  if (const char* why = refuse ? refuse(*rec) : nullptr) {
    w.text(400, why);
    return;
  }
  // The record from the request is written by itself: nothing from the stored one is merged in
  // here.
  if (auto st = file.write(encodeRecord(*rec, fields)); !st) {
    w.text(500, st.error().message());
    return;
  }
  w.json(200, OrderedJson{{"success", true}});
}

void dispatch(http::Request& r, http::Response& w, void (*get)(http::Request&, http::Response&),
              void (*put)(http::Request&, http::Response&)) {
  if (r.method == "GET") return get(r, w);
  if (r.method == "PUT") return put(r, w);
  w.text(405, kMethodNotAllowed);
}

}  // namespace

bool envIsTrue(const char* name) { return config::isTrue(name); }

Result<OrderedJson> readSettings() { return readRecord(settingsFile(), kSettingsFields); }

// Does not run outOfRange; that check belongs to the PUT route, so other callers must pass numbers
// already in range.
Status writeSettings(const OrderedJson& record) {
  return settingsFile().write(encodeRecord(record, kSettingsFields));
}

// A default is used only where the whole key is missing. A stored "rules" map with a single entry
// is kept as it is and does not gain the other names.
OrderedJson settingsWithDefaults(OrderedJson rec) {
  OrderedJson defaults = OrderedJson::object();
  defaults["autoSave"] = envIsTrue("AUTO_SAVE");
  defaults["fontScale"] = 1;
  defaults["defaultAlign"] = "left";
  defaults["insertImageAsLink"] = false;
  defaults["useExtendedHeaders"] = false;
  defaults["paragraphSpacing"] = 1;
  defaults["useDialogColor"] = false;
  defaults["dialogColorMode"] = "auto";
  defaults["useIndentParagraph"] = false;
  defaults["indentSize"] = 3;
  defaults["useRules"] = true;
  OrderedJson rules = OrderedJson::object();
  std::vector<std::string> names(std::begin(kRuleNames), std::end(kRuleNames));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) rules[n] = true;
  defaults["rules"] = rules;
  // Rebuild in the record's field order so defaults land where they belong.
  OrderedJson out = OrderedJson::object();
  // A stored value wins even when it is false or 0. Fields with neither a stored value nor a
  // default, such as "font", stay out of the result.
  for (const auto& f : kSettingsFields) {
    if (rec.contains(f.key))
      out[f.key] = rec[f.key];
    else if (defaults.contains(f.key))
      out[f.key] = defaults[f.key];
  }
  return out;
}

void HandleGetSettings(http::Request&, http::Response& w) {
  auto rec = readSettings();
  // An error skips the defaults and reaches handleGet unchanged.
  if (rec) rec = settingsWithDefaults(std::move(*rec));
  handleGet(w, rec, kSettingsFields);
}

void HandleSaveSettings(http::Request& r, http::Response& w) {
  handleSave(r, w, settingsFile(), kSettingsFields, outOfRange);
}

void HandleSettings(http::Request& r, http::Response& w) {
  dispatch(r, w, HandleGetSettings, HandleSaveSettings);
}

// --- session ----------------------------------------------------------------

namespace {
// No defaults exist for these fields, so a session never saved is answered without any being
// filled in.
constexpr FieldSpec kSessionFields[] = {
    {"theme", FieldType::String},          {"editorTheme", FieldType::String},
    {"editorThemeVariants", FieldType::StringMap}, {"sidebarView", FieldType::String},
    {"sidebarWidth", FieldType::Int},      {"expandedFolders", FieldType::StringList},
    {"sessionTabs", FieldType::TabSession},
};
StoreFile& sessionFile() {
  static StoreFile f("session.json");
  return f;
}
}  // namespace

Result<OrderedJson> readSession() { return readRecord(sessionFile(), kSessionFields); }

Status writeSession(const OrderedJson& record) {
  return sessionFile().write(encodeRecord(record, kSessionFields));
}

void HandleGetSession(http::Request&, http::Response& w) {
  handleGet(w, readSession(), kSessionFields);
}

void HandleSaveSession(http::Request& r, http::Response& w) {
  // No `refuse` is given: a session that decodes against its table is written without a further
  // check.
  handleSave(r, w, sessionFile(), kSessionFields);
}

void HandleSession(http::Request& r, http::Response& w) {
  dispatch(r, w, HandleGetSession, HandleSaveSession);
}

}  // namespace quorvel::handlers
