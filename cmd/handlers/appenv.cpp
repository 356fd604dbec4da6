/*
 * Serves reading and changing the application's .env settings to callers on this machine,
 * including the library switch that a new DOCUMENTS_DIR brings. A read parses the file under a
 * shared mutex and returns the editable keys with stored tokens masked. A change goes through
 * fixed stages: the whole body is validated, the library switch is prepared, .env is replaced, the
 * in-memory configuration follows, and the switch is committed last. Leaving early after the
 * prepare step aborts the switch through a guard object. The reply is read back from the file, so
 * it shows what was really stored.
 */
#include "internal/versions/errors.h"
#include "cmd/handlers/appenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/library_epoch.h"
#include "cmd/handlers/reply.h"
#include "core/config.h"
#include "core/dotenv.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "internal/install/listen.h"

namespace quorvel::handlers {

// References rather than copies, so both names denote the same kind objects as in versions;
// answerPrepareFailure maps the two to 409.
const ErrorKind& kLibraryBusy = versions::kLibraryBusy;
const ErrorKind& kLibraryInUse = versions::kAlreadyOpen;

namespace appenv_detail {

constexpr std::size_t kMaxBody = 1 << 20;

// Serialises this endpoint's reads of .env and whole changes, the library
// switch included, so two changes never interleave.
std::mutex& envMutex() {
  // Created on first use, which the language makes thread-safe. The mutex is not recursive:
  // replyValues runs while Get or Put holds it and so must not lock it itself.
  static std::mutex mu;
  return mu;
}

// Exact, case-sensitive membership: "port" is not PORT. Put refuses a body holding a key outside
// this list.
bool isEditable(std::string_view key) {
  return std::find(kAppEnvKeys.begin(), kAppEnvKeys.end(), key) != kAppEnvKeys.end();
}

// Keys whose stored value must not reach the page. visibleValues masks them, and Put reads the
// mask coming back as "unchanged", so a new secret key needs to be added here for both directions.
bool isToken(std::string_view key) {
  return key == "OPENROUTER_TOKEN" || key == "POLZA_TOKEN" || key == "OPENAI_TOKEN";
}

// Changes A to Z only and ignores the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Needed for Cyrillic text, which asciiLower leaves alone. The root locale keeps the result
// independent of the system language.
std::string unicodeLower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool isJSONMediaType(std::string_view header) {
  // Without a ';' find gives npos and substr takes the whole header. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON " and passes once trimmed and lowered.
  std::string_view type = header.substr(0, header.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return asciiLower(type) == "application/json";
}

// The host part of "host:port", "[v6]:port" or a bare host.
std::string hostWithoutPort(std::string_view hostport) {
  // "[::1]:8080" gives "::1", but "[::1]" without a port comes back with its brackets, which is
  // why loopbackAllowed accepts both spellings.
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close != std::string_view::npos && close + 1 < hostport.size() && hostport[close + 1] == ':')
      return std::string(hostport.substr(1, close - 1));
    return std::string(hostport);
  }
  // Exactly one colon separates a port, as in "localhost:8080". Two or more mean a bare IPv6
  // address, which is returned whole.
  auto colon = hostport.find(':');
  if (colon != std::string_view::npos && hostport.find(':', colon + 1) == std::string_view::npos)
    return std::string(hostport.substr(0, colon));
  return std::string(hostport);
}

// The peer address as the server records it: "ip:port", the ip of an IPv6
// peer without brackets.
std::string peerHost(std::string_view remote) {
  // Cutting at the last colon turns "::1:53122" into "::1". It relies on the port being present: a
  // bare "::1" would become ":".
  auto colon = remote.rfind(':');
  std::string_view host = colon == std::string_view::npos ? remote : remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// A missing .env counts as an empty one and gives an empty map; other read failures and parse
// errors go back to the caller.
Result<std::map<std::string, std::string>> readEnvValues(const std::string& dir) {
  std::map<std::string, std::string> values;
  auto text = readFile(dir + "/.env");
  if (!text) {
    if (is(text.error(), kNotExist)) return values;
    return fail(text.error());
  }
  auto entries = dotenv::parse(*text);
  if (!entries) return fail(entries.error());
  for (auto& [k, v] : *entries) values[k] = v;  // a later line wins
  return values;
}

// Goes through the list of editable keys, not the file, so other .env entries never leave the
// process. A key the file lacks appears as an empty text, and an empty token stays empty so the
// page can tell that none is set.
OrderedJson visibleValues(const std::map<std::string, std::string>& values) {
  OrderedJson out = OrderedJson::object();
  for (auto key : kAppEnvKeys) {
    auto it = values.find(std::string(key));
    std::string v = it == values.end() ? std::string() : it->second;
    if (isToken(key) && !v.empty()) v = std::string(kTokenPlaceholder);
    out[std::string(key)] = v;
  }
  return out;
}

void replyValues(const std::string& dir, http::Response& w) {
  auto values = readEnvValues(dir);
  if (!values) {
    w.text(500, "Ошибка файла .env: " + values.error().message());
    return;
  }
  w.setHeader("Cache-Control", "no-store");
  w.json(200, visibleValues(*values));
}

// Works on the text alone, so the folder need not exist and symbolic links are not resolved. With
// base "/srv/app", "./documents" becomes "/srv/app/documents" and "../lib/" becomes "/srv/lib";
// the root "/" keeps its slash.
std::string absoluteClean(const std::string& p, const std::string& base) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path b = fs::absolute(base, ec);
  if (ec) b = base;
  fs::path full = fs::path(p).is_absolute() ? fs::path(p) : b / p;
  std::string s = full.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Two spellings name the same folder when they are equal once made absolute,
// or when both exist and are the same file. A folder that does not exist yet
// is never the current one.
bool sameLibraryPath(const std::string& a, const std::string& b, const std::string& base) {
  const std::string absA = absoluteClean(a, base), absB = absoluteClean(b, base);
  if (absA == absB) return true;
  // stat follows symbolic links, so a link and its target share device and inode and count as one
  // folder.
  struct stat sa, sb;
  if (::stat(absA.c_str(), &sa) != 0 || ::stat(absB.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Line ending for lines that updateEnvFile appends. Two CRLF against one LF gives CRLF; a tie or a
// text without breaks gives LF.
std::string_view dominantBreak(std::string_view text) {
  size_t crlf = 0, lf = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') (i > 0 && text[i - 1] == '\r' ? crlf : lf)++;
  return crlf > lf ? "\r\n" : "\n";
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The prefix (leading blanks and an "export" word with its blanks) when the
// line assigns `key`; nothing otherwise.
std::optional<std::string_view> matchEnvKey(std::string_view line, std::string_view key) {
  // For key PORT, the line "  export PORT = 80" yields the prefix "  export ". "PORTS=1" fails
  // because the next character after the key is not '=', and "# PORT=1" fails at the '#', so
  // commented lines stay as they are.
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  std::string_view rest = line.substr(i);
  // The blank after the word is required, so a key such as "exporter" is not mistaken for it.
  if (rest.starts_with("export") && rest.size() > 6 && blank(rest[6])) {
    size_t j = i + 6;
    while (j < line.size() && blank(line[j])) ++j;
    i = j;
  }
  std::string_view prefix = line.substr(0, i);
  rest = line.substr(i);
  if (!rest.starts_with(key)) return std::nullopt;
  rest.remove_prefix(key.size());
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  return prefix;
}

bool validPort(const std::string& v, int& port) {
  // At most five digits reach stoi, so it can neither throw nor overflow. "99999" gets that far
  // and fails the range check; "00080" passes as 80.
  if (v.empty() || v.size() > 5) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  port = std::stoi(v);
  return port >= 1 && port <= 65535;
}

bool portFree(int port) {
  // Tests the port by actually listening on it, with a zero time limit. The descriptor must be
  // closed again, or this check itself would keep the port occupied.
  auto fd = install::ListenWithRetry("127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(0));
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// The value survives a write unquoted: the start-up reader gives it back
// exactly. References are refused too, since other .env readers expand them.
bool survivesReader(const std::string& key, const std::string& value) {
  if (value.find("${") != std::string::npos) return false;
  // Feeds the line to the .env parser and demands the same key and value back, so the quoting and
  // comment rules live in the parser alone.
  auto parsed = dotenv::parseLine(key + "=" + value);
  return parsed && *parsed && (*parsed)->first == key && (*parsed)->second == value;
}

void answerPrepareFailure(const Error& err, http::Response& w) {
  if (is(err, kLibraryBusy)) {
    w.text(409, "Идёт обслуживание хранилища, попробуйте позже.");
    return;
  }
  if (is(err, kLibraryInUse)) {
    w.text(409, "Эта папка уже открыта в другом окне редактора.");
    return;
  }
  // The full error goes to the log. The user sees it only if it contains the Russian stem for
  // "folder", in either case; otherwise a general text replaces it.
  log::printf("appenv: prepare library: {}", err.message());
  if (unicodeLower(err.message()).find("папк") != std::string::npos)
    w.text(400, err.message());
  else
    w.text(400, "Не удалось открыть папку библиотеки.");
}

// Aborts a prepared switch that was not committed, on every way out.
struct SwitchGuard {
  std::unique_ptr<LibrarySwitch> sw;
  // Set only after Commit succeeded, so a failed Commit ends in Abort too.
  bool committed = false;
  ~SwitchGuard() {
    if (sw && !committed) sw->Abort();
  }
};

}  // namespace appenv_detail

bool loopbackAllowed(const http::Request& r) {
  using namespace appenv_detail;  // NOLINT
  const std::string peer = peerHost(r.remoteAddr);
  if (peer != "127.0.0.1" && peer != "::1") return false;
  const std::string host = hostWithoutPort(r.header("Host"));
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// Checks the form only and contacts nothing. It peels off scheme, authority, user part and port in
// turn: the authority "u@host:8443" leaves host "host" and port "8443".
bool validUpdateURL(std::string_view url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = appenv_detail::asciiLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Searching from the end lets the user part itself contain an '@'.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    port = after.empty() ? after : after.substr(1);
    for (char c : host)
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%')) return false;
  } else {
    // An IPv6 address without brackets leaves a colon in the host part, which the character check
    // below refuses.
    auto pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    for (unsigned char c : host)
      if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c >= 0x80))
        return false;
  }
  // An absent or empty port passes this loop, so "host:" is accepted; ":80" fails below for want
  // of a host.
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return !host.empty();
}

// Rewrites matching lines in place, keeps the others with their own line endings and appends keys
// not found. Changing PORT to 90 and UPDATE_CHECK to true turns "A=1\nPORT=80\nPORT=81" into
// "A=1\nPORT=90\nPORT=90\nUPDATE_CHECK=true\n". Duplicates must all change, since the later line
// wins on reading. Whatever followed the '=' is replaced, a trailing comment included.
std::string updateEnvFile(std::string_view old, const std::map<std::string, std::string>& change) {
  using namespace appenv_detail;  // NOLINT
  if (change.empty()) return std::string(old);
  const std::string_view br = dominantBreak(old);
  std::map<std::string, bool> written;
  std::string out;
  for (const auto& line : dotenv::splitLines(old)) {
    bool replaced = false;
    for (const auto& [key, value] : change) {
      auto prefix = matchEnvKey(line.text, key);
      if (!prefix) continue;
      out.append(*prefix).append(key).append("=").append(value).append(line.nl);
      written[key] = true;
      replaced = true;
      break;
    }
    if (!replaced) out.append(line.text).append(line.nl);
  }
  bool first = true;
  for (const auto& [key, value] : change) {
    if (written[key]) continue;
    // Only the first appended line can meet an unfinished last line; each appended one ends with a
    // break.
    if (first && !out.empty() && out.back() != '\n') out.append(br);
    first = false;
    out.append(key).append("=").append(value).append(br);
  }
  return out;
}

void AppEnvHandlers::Get(http::Request& r, http::Response& w) const {
  if (!loopbackAllowed(r)) {
    w.text(403, "Forbidden");
    return;
  }
  std::lock_guard lock(appenv_detail::envMutex());
  appenv_detail::replyValues(dir, w);
}

void AppEnvHandlers::Put(http::Request& r, http::Response& w) const {
  using namespace appenv_detail;  // NOLINT
  if (!loopbackAllowed(r)) {
    w.text(403, "Forbidden");
    return;
  }
  if (!isJSONMediaType(r.header("Content-Type"))) {
    w.text(415, "Content-Type must be application/json");
    return;
  }
  if (r.body.size() > kMaxBody) {
    w.text(400, "Invalid JSON: http: request body too large");
    return;
  }
  auto parsed = parseJSON(r.body);
  if (!parsed) {
    w.text(400, "Invalid JSON: " + parsed.error().message());
    return;
  }
  if (!parsed->is_object()) {
    w.text(400, "Invalid JSON: the body is not an object of texts");
    return;
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it.value().is_string()) {
      w.text(400, "Invalid JSON: the value of " + it.key() + " is not a text");
      return;
    }
  }

  // Collects the accepted values; nothing is stored until the whole body has passed, so one bad
  // key rejects the entire request.
  std::map<std::string, std::string> change;
  bool clearsOverride = false;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const std::string& key = it.key();
    std::string value = it.value().get<std::string>();
    if (!isEditable(key)) {
      w.text(400, "Неизвестный ключ: " + key);
      return;
    }
    if (value.find_first_of("\r\n") != std::string::npos) {
      w.text(400, "Значение ключа " + key + " содержит перевод строки");
      return;
    }
    // A NUL or another control character would end or garble the line in
    // .env for every reader of it.
    if (std::any_of(value.begin(), value.end(), [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return (u < 0x20 && c != '\t') || u == 0x7f;
        })) {
      w.text(400, "Значение ключа " + key + " содержит управляющий символ");
      return;
    }
    if (key == "PORT") {
      int port = 0;
      if (!validPort(value, port)) {
        w.text(400, "Некорректный порт: " + value);
        return;
      }
      if (!portFree(port)) {
        w.text(409, "Порт занят: " + value);
        return;
      }
      // Stores the plain number, so "08080" is written as "8080".
      value = std::to_string(port);
    } else if (key == "UPDATE_URL") {
      if (!value.empty() && !validUpdateURL(value)) {
        w.text(400, "Некорректный адрес обновлений (нужен полный http(s) URL): " + value);
        return;
      }
      // Only noted here; the override is cleared after .env has been saved. An empty address is
      // allowed but leaves the override alone.
      if (!value.empty()) clearsOverride = true;
    } else if (key == "UPDATE_CHECK") {
      const std::string v = asciiLower(value);
      if (v != "true" && v != "false") {
        w.text(400, "Значение " + key + " должно быть true или false: " + value);
        return;
      }
    }
    // The page sends back the mask it was given for a token it did not edit. Storing it would
    // overwrite the real token.
    if (isToken(key) && value == kTokenPlaceholder) continue;
    change[key] = std::move(value);
  }
  // Runs on the collected values, after port normalisation and mask removal, so it tests exactly
  // what will be written.
  for (const auto& [key, value] : change) {
    if (!survivesReader(key, value)) {
      w.text(400, "Значение ключа " + key +
                      " содержит символы, которые .env прочитает иначе (кавычки, #, ${...}, пробелы по краям)");
      return;
    }
  }
  if (change.empty()) {
    replyValues(dir, w);
    return;
  }

  // Released after the switch guard has aborted an uncommitted switch.
  std::unique_lock lock(envMutex(), std::defer_lock);
  SwitchGuard guard;
  if (auto it = change.find("DOCUMENTS_DIR"); it != change.end()) {
    // Empty means the default folder on both sides of the comparison, so going from "" to
    // "./documents" saves the text without a switch.
    const std::string wanted = it->second.empty() ? "./documents" : it->second;
    std::string current = DocumentsDir();
    if (current.empty()) current = "./documents";
    if (!sameLibraryPath(wanted, current, dir)) {
      if (!switcher) {
        w.text(500, "Не удалось переключить библиотеку: переключатель не подключён");
        return;
      }
      // Taken before Prepare, so that preparing, saving and committing form one serialised change.
      lock.lock();
      auto prepared = switcher->Prepare(wanted);
      if (!prepared) {
        answerPrepareFailure(prepared.error(), w);
        return;
      }
      guard.sw = std::move(*prepared);
    }
  }

  // Already held when a switch was prepared; locking an owned unique_lock again would throw.
  if (!lock.owns_lock()) lock.lock();
  const std::string path = dir + "/.env";
  std::string old;
  if (auto text = readFile(path); text) {
    old = std::move(*text);
    // A file that does not parse is left untouched rather than rewritten; a missing one leaves
    // `old` empty and is created below.
    if (auto check = dotenv::parse(old); !check) {
      w.text(500, "Ошибка файла .env: " + check.error().message());
      return;
    }
  } else if (!is(text.error(), kNotExist)) {
    w.text(500, "Ошибка файла .env: " + text.error().message());
    return;
  }
  // The file holds access tokens: readable by its owner only, and flushed
  // before it replaces the old one.
  if (auto st = replaceFileAtomic(path, updateEnvFile(old, change), ".env-", 0600); !st) {
    w.text(500, "Ошибка файла .env: " + st.error().message());
    return;
  }
  // Follows the successful write, so a failed save leaves the running configuration as it was.
  for (const auto& [key, value] : change) config::set(key, value);
  if (clearsOverride && clearUpdateOverride) clearUpdateOverride();

  if (guard.sw) {
    // Comes last because the file is already saved by now; hence a failure reports saved settings
    // and asks for a restart.
    if (auto st = guard.sw->Commit(); !st) {
      w.text(500, "Настройки сохранены, но библиотеку не удалось переключить; перезапустите приложение.");
      return;
    }
    guard.committed = true;
    w.setHeader(kSwitchedHeader, "true");
    // Read after Commit, so the page receives the epoch in force after the switch. Headers are set
    // before replyValues fills in the response.
    w.setHeader(kEpochHeader, LibraryEpoch());
  }
  replyValues(dir, w);
}

void AppEnvHandlers::Serve(http::Request& r, http::Response& w) const {
  if (r.method == "GET")
    Get(r, w);
  else if (r.method == "PUT")
    Put(r, w);
  else
    w.text(405, kMethodNotAllowed);
}

}  // namespace quorvel::handlers
