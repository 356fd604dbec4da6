/*
 * Keeps the list of servers in the git config file of the library's store. Each server has a
 * remote section with its address and fetch rule and a quorvel section with user name, prefix and
 * folder flags; its password goes to a separate secret store under the same name. Saving checks
 * the definition, then under the write mutex settles the password, replaces both sections and
 * reopens the repository. Sections are replaced by deleting their entries through libgit2, closing
 * that handle, and cutting the emptied headers from the file's text.
 */
#include "internal/versions/sync/remote.h"

#include <git2.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "core/files.h"
#include "core/log.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/folderstore.h"
#include "internal/versions/sync/layer.h"
#include "internal/versions/store/statcache.h"
#include "internal/versions/sync/transport.h"

namespace quorvel::versions {

namespace {

// The device names Windows reserves, in lowercase because validateRemoteName has refused capitals
// before it looks here. The set is built once, on first use.
const std::set<std::string>& reservedNames() {
  static const std::set<std::string> names = [] {
    std::set<std::string> s = {"con", "prn", "aux", "nul"};
    for (int i = 1; i <= 9; ++i) {
      s.insert("com" + std::to_string(i));
      s.insert("lpt" + std::to_string(i));
    }
    return s;
  }();
  return names;
}

std::string trimSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool allOf(std::string_view s, bool allowEmpty) {
  if (s.empty()) return allowEmpty;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

Error noSuchServer(std::string_view name) {
  return Error(kNoSuchServer).rewrap(std::string(kNoSuchServer.text) + ": " + quote(name));
}

std::string configPathOf(const GitRepo& repo) { return repo.dir() + "/config"; }

// Frees the handle when it leaves scope. Functions that go on to edit the file as text put this in
// an inner block, so that the handle is closed first.
struct ConfigFile {
  git_config* cfg = nullptr;
  ~ConfigFile() {
    if (cfg) git_config_free(cfg);
  }
};

// Opens this one file as the whole configuration, so no user-wide or system-wide git settings mix
// in. `out` must be fresh: a handle it already held would be overwritten and not freed.
Status openConfig(const std::string& path, ConfigFile& out) {
  int rc = git_config_open_ondisk(&out.cfg, path.c_str());
  if (rc != 0) return fail(gitError(rc));
  return {};
}

// Every entry name of the configuration that starts with `prefix`.
std::vector<std::string> entriesUnder(git_config* cfg, const std::string& prefix) {
  std::vector<std::string> out;
  git_config_iterator* it = nullptr;
  if (git_config_iterator_new(&it, cfg) != 0) return out;
  git_config_entry* e = nullptr;
  while (git_config_next(&e, it) == 0) {
    std::string n = e->name;
    // A further dot after the prefix means a longer subsection name and is skipped: remote.a.
    // matches remote.a.url but not remote.a.b.url. A key with several values is listed once.
    if (n.rfind(prefix, 0) == 0 && n.find('.', prefix.size()) == std::string::npos &&
        std::find(out.begin(), out.end(), n) == out.end())
      out.push_back(n);
  }
  git_config_iterator_free(it);
  return out;
}

// entriesUnder has finished its walk before the first deletion, so the file does not change under
// a live iterator. The pattern .* matches every value, which a key with several addresses needs;
// an entry that is already gone is no failure.
Status deleteEntries(git_config* cfg, const std::string& prefix) {
  for (const auto& n : entriesUnder(cfg, prefix)) {
    int rc = git_config_delete_multivar(cfg, n.c_str(), ".*");
    if (rc != 0 && rc != GIT_ENOTFOUND) return fail(gitError(rc));
  }
  return {};
}

// Header lines of sections that hold no entry any more are removed, so
// that deleted servers leave no empty `[remote "x"]` or `[quorvel "x"]`
// behind. Only the sections `which` accepts are touched.
Status removeEmptySections(const std::string& path, const std::function<bool(std::string_view header)>& which) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    lines.push_back(text->substr(start, nl - start));
    start = nl + 1;
  }
  auto isHeader = [](const std::string& l) {
    auto t = trimSpaces(l);
    return !t.empty() && t.front() == '[';
  };
  auto isEntry = [&](const std::string& l) {
    auto t = trimSpaces(l);
    return !t.empty() && t.front() != '#' && t.front() != ';' && t.front() != '[';
  };
  std::vector<std::string> kept;
  bool changed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (isHeader(lines[i]) && which(trimSpaces(lines[i]))) {
      // A header with only a section on the same line; entries written on
      // the header line itself ("[a] b = c") keep it.
      auto t = trimSpaces(lines[i]);
      bool inlineEntry = t.find(']') != std::string::npos && !trimSpaces(t.substr(t.find(']') + 1)).empty();
      bool hasEntries = inlineEntry;
      // Looks only as far as the next header. Comments and blank lines do not count as entries, so
      // a section with nothing else loses its header; those lines themselves stay in the file.
      for (size_t j = i + 1; j < lines.size() && !isHeader(lines[j]) && !hasEntries; ++j)
        if (isEntry(lines[j])) hasEntries = true;
      if (!hasEntries) {
        changed = true;
        continue;
      }
    }
    kept.push_back(lines[i]);
  }
  if (!changed) return {};
  std::string out;
  for (const auto& l : kept) out += l + "\n";
  return writeFileAtomic(path, out);
}

// `section` must be given in lowercase; the subsection is compared exactly, quotes included.
// [Remote "nas"] splits into remote and "nas", so it matches section remote with sub nas. Without
// a sub, a header of the section matches whether or not it has a subsection.
bool headerIs(std::string_view header, std::string_view section, std::optional<std::string_view> sub) {
  // [section "sub"] or [section]; section names compare without case.
  if (header.size() < 2 || header.front() != '[') return false;
  auto close = header.find(']');
  if (close == std::string_view::npos) return false;
  std::string inner = trimSpaces(header.substr(1, close - 1));
  auto sp = inner.find_first_of(" \t");
  std::string sec = sp == std::string::npos ? inner : inner.substr(0, sp);
  std::string lowSec;
  for (char c : sec) lowSec.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lowSec != section) return false;
  if (!sub) return true;
  if (sp == std::string::npos) return false;
  std::string q = trimSpaces(inner.substr(sp));
  return q == "\"" + std::string(*sub) + "\"";
}

}  // namespace

// --- checks ---------------------------------------------------------------------

Status validateRemoteName(std::string_view name) {
  // allOf refuses an empty name, so front() and back() below have a character to read. It also
  // keeps dots, quotes and slashes out of the config keys and ref names built from the name.
  if (name.size() > 64 || !allOf(name, false))
    return fail(errorf("the server name must use lowercase letters, digits, - and _: {}", quote(name)));
  if (reservedNames().count(std::string(name))) return fail(errorf("{} is reserved on Windows", quote(name)));
  if (name.front() == '-' || name.back() == '-')
    return fail(errorf("the server name must not start or end with a hyphen: {}", quote(name)));
  return {};
}

Status validateRemotePrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.back() != '/') return fail(errorf("the prefix must end with a slash: {}", quote(prefix)));
  if (prefix.front() == '/' || prefix.find("//") != std::string_view::npos)
    return fail(errorf("the prefix must not have an empty component: {}", quote(prefix)));
  std::string_view body = prefix.substr(0, prefix.size() - 1);
  size_t start = 0;
  // Checks each component between slashes: books/main/ loses its last slash and is read as books,
  // then main. The tests above have already refused a lone slash, a leading one and doubled ones.
  for (;;) {
    size_t slash = body.find('/', start);
    std::string_view comp = body.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!allOf(comp, false)) return fail(errorf("the prefix component {} is not allowed", quote(comp)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// Hides what stands before the last @, so a password that itself holds an @ is covered whole:
// u:p@host becomes …@host. A scheme stays visible; without an @ everything after it is hidden.
std::string redactUserinfo(std::string_view address) {
  std::string a(address);
  auto at = a.rfind('@');
  auto sep = a.find("://");
  if (sep != std::string::npos) return a.substr(0, sep + 3) + "\u2026" + (at == std::string::npos ? "" : a.substr(at));
  return "\u2026" + (at == std::string::npos ? std::string() : a.substr(at));
}

// Fails when the address has a user part. After a scheme only the text up to the first /, ? or #
// is looked at, so an @ in the path is allowed. Without a scheme an @ counts only when no slash
// precedes it: user@host:books is refused, ./a@b passes.
Status checkUserinfo(std::string_view address) {
  bool refused = false;
  auto sep = address.find("://");
  if (sep != std::string_view::npos) {
    auto rest = address.substr(sep + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    refused = authority.find('@') != std::string_view::npos;
  } else {
    auto at = address.rfind('@');
    refused = at != std::string_view::npos && address.substr(0, at).find('/') == std::string_view::npos;
  }
  if (refused)
    return fail(Error(kAddressHasPassword)
                    .rewrap(std::string(kAddressHasPassword.text) + ": " + quote(redactUserinfo(address))));
  return {};
}

// Refuses an empty address, the file scheme in any letter case (tested on a lowercase copy) and a
// user part. Other schemes are let through here.
Status validateRemoteURL(std::string_view addressIn) {
  std::string trimmed = trimSpaces(addressIn);
  if (trimmed.empty()) return fail(Error("the address must not be empty"));
  std::string low;
  for (char c : trimmed) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (low.rfind("file://", 0) == 0) {
    // The untrimmed address, with a user part hidden like any other.
    std::string shown(addressIn);
    if (!checkUserinfo(trimmed)) shown = redactUserinfo(addressIn);
    return fail(Error(kFileAddress).rewrap(std::string(kFileAddress.text) + ": " + quote(shown)));
  }
  return checkUserinfo(trimmed);
}

// Goes by the first character once :// is ruled out, so ./books and ~/books are folders but a bare
// books is not. saveRemote stores the answer as the local flag, which later decides how a push is
// made.
bool isLocalPath(std::string_view address) {
  if (address.find("://") != std::string_view::npos) return false;
  if (address.empty()) return false;
  return address.front() == '/' || address.front() == '.' || address.front() == '~';
}

// The ssh case comes first to give its own message. A password is accepted for https, and for http
// only to a loopback host, where it does not cross the network; an address without a readable
// origin falls through to the refusal.
Status checkSecretAddress(std::string_view address) {
  auto o = addressOrigin(address);
  if (o && o->scheme == "ssh")
    return fail(Error(kSSHNoPassword)
                    .rewrap(std::string(kSSHNoPassword.text) +
                            ": SSH servers are reached with the SSH agent and keys; leave the password empty"));
  if (o && (o->scheme == "https" || (o->scheme == "http" && isLoopbackHost(o->host)))) return {};
  return fail(Error(kInsecurePassword)
                  .rewrap(std::string(kInsecurePassword.text) +
                          ": use an https:// address, or leave the password empty"));
}

// --- JSON -------------------------------------------------------------------------

Result<RemoteSpec> remoteSpecFromJSON(const Json& body) {
  if (!body.is_object()) return fail(Error("the server definition must be a JSON object"));
  RemoteSpec s;
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(errorf("{} must be a string", key));
    out = it->get<std::string>();
    return {};
  };
  // A missing or null key leaves the field at its default; a value of another type stops the
  // reading with an error naming the key. Name, address and prefix are checked later, in
  // saveRemote.
  for (auto [k, v] : {std::pair{"name", &s.name}, {"url", &s.url}, {"username", &s.username},
                      {"secret", &s.secret}, {"prefix", &s.prefix}})
    if (auto st = str(k, *v); !st) return fail(st.error());
  if (auto it = body.find("allowInsecureSecretStore"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(Error("allowInsecureSecretStore must be a boolean"));
    s.allowInsecureSecretStore = it->get<bool>();
  }
  return s;
}

// An empty user name and false flags are left out, so a reader must take a missing local or
// hasSecret as false. The managed flag is not passed on.
OrderedJson remoteInfoToJSON(const RemoteInfo& info) {
  OrderedJson j = OrderedJson::object();
  j["name"] = info.name;
  j["url"] = info.url;
  if (!info.username.empty()) j["username"] = info.username;
  j["prefix"] = info.prefix;
  if (info.local) j["local"] = true;
  if (info.hasSecret) j["hasSecret"] = true;
  return j;
}

OrderedJson testResultToJSON(const TestResult& r) {
  OrderedJson j = OrderedJson::object();
  j["reachable"] = r.reachable;
  if (r.refs)
    j["refs"] = *r.refs;
  else
    j["refs"] = nullptr;
  if (!r.message.empty()) j["message"] = r.message;
  return j;
}

// --- configuration -------------------------------------------------------------

RemoteMeta readRemoteMeta(GitRepo& repo, const std::string& name) {
  // A config that cannot be opened or walked gives this default value, with no error to the
  // caller.
  RemoteMeta m;
  ConfigFile cf;
  if (!openConfig(configPathOf(repo), cf)) return m;
  std::string prefix = "quorvel." + name + ".";
  std::string username, pfx, local, mirror;
  git_config_iterator* it = nullptr;
  if (git_config_iterator_new(&it, cf.cfg) != 0) return m;
  git_config_entry* e = nullptr;
  // Entries come in file order: the last value of each key wins.
  while (git_config_next(&e, it) == 0) {
    std::string n = e->name;
    if (n.rfind(prefix, 0) != 0) continue;
    std::string key = n.substr(prefix.size());
    std::string value = e->value ? e->value : "";
    if (key == "username")
      username = value;
    else if (key == "prefix")
      pfx = value;
    else if (key == "local")
      local = value;
    else if (key == "mirror")
      mirror = value;
  }
  git_config_iterator_free(it);
  m.username = username;
  // A section without a prefix, or no section at all, gets the default one. The flags hold only
  // for the exact text true, which is what writeRemoteMeta writes; yes or 1 counts as false.
  m.prefix = pfx.empty() ? kDefaultPrefix : pfx;
  m.local = local == "true";
  m.managed = mirror == "true";
  return m;
}

// Deletes the server's entries, then the header they leave empty, then a quorvel header once no
// quorvel entry remains. The file is opened anew after the text edit to see its result.
Status dropMetaSection(const std::string& configPath, const std::string& name) {
  {
    ConfigFile cf;
    if (auto st = openConfig(configPath, cf); !st) return st;
    if (auto st = deleteEntries(cf.cfg, "quorvel." + name + "."); !st) return st;
  }
  // The subsection's header, then a bare `[quorvel]` left with nothing.
  if (auto st = removeEmptySections(configPath, [&](std::string_view h) { return headerIs(h, "quorvel", name); }); !st)
    return st;
  ConfigFile cf;
  if (auto st = openConfig(configPath, cf); !st) return st;
  // entriesUnder passes over names with a further dot, so this finds only keys written straight
  // under a bare [quorvel]; the loop after it looks for entries of other servers.
  if (!entriesUnder(cf.cfg, "quorvel.").empty()) return {};
  bool anySub = false;
  git_config_iterator* it = nullptr;
  if (git_config_iterator_new(&it, cf.cfg) == 0) {
    git_config_entry* e = nullptr;
    while (git_config_next(&e, it) == 0)
      if (std::string(e->name).rfind("quorvel.", 0) == 0) anySub = true;
    git_config_iterator_free(it);
  }
  if (anySub) return {};
  return removeEmptySections(configPath, [](std::string_view h) { return headerIs(h, "quorvel", std::nullopt); });
}

// None means that no entry of the remote exists; an empty list means that it has entries, such as
// fetch, but no url. remoteURL keeps that difference, and its callers treat only none as an
// unknown server.
std::optional<std::vector<std::string>> remoteAddresses(GitRepo& repo, const std::string& name) {
  ConfigFile cf;
  if (!openConfig(configPathOf(repo), cf)) return std::nullopt;
  git_config_iterator* it = nullptr;
  if (git_config_iterator_new(&it, cf.cfg) != 0) return std::nullopt;
  git_config_entry* e = nullptr;
  bool any = false;
  std::vector<std::string> urls;
  std::string prefix = "remote." + name + ".";
  while (git_config_next(&e, it) == 0) {
    std::string n = e->name;
    if (n.rfind(prefix, 0) != 0 || n.find('.', prefix.size()) != std::string::npos) continue;
    any = true;
    if (n == prefix + "url") urls.push_back(e->value ? e->value : "");
  }
  git_config_iterator_free(it);
  if (!any) return std::nullopt;
  return urls;
}

// Adds to what is there, so saveRemote drops the old section first; otherwise the old address
// would stay in front and remoteURL, which takes the first, would go on returning it.
Status writeRemoteSection(GitRepo& repo, const std::string& name, const std::vector<std::string>& addresses) {
  // Written to the file directly, as git would: the repository's own
  // configuration object is a cache that would not see earlier changes.
  ConfigFile cf;
  if (auto st = openConfig(configPathOf(repo), cf); !st) return st;
  const std::string base = "remote." + name + ".";
  for (const auto& a : addresses) {
    // "^$" replaces no real address, so every further one is added.
    int rc = git_config_set_multivar(cf.cfg, (base + "url").c_str(), "^$", a.c_str());
    if (rc != 0) return fail(gitError(rc));
  }
  // For the name nas, fetched branches land below refs/remotes/nas/, apart from other servers; the
  // leading + lets a fetch move them to rewritten history too.
  std::string fetch = "+refs/heads/*:refs/remotes/" + name + "/*";
  int rc = git_config_set_string(cf.cfg, (base + "fetch").c_str(), fetch.c_str());
  if (rc != 0) return fail(gitError(rc));
  return {};
}

Status dropRemoteSection(GitRepo& repo, const std::string& name) {
  std::string cfgPath = configPathOf(repo);
  {
    ConfigFile cf;
    if (auto st = openConfig(cfgPath, cf); !st) return st;
    if (auto st = deleteEntries(cf.cfg, "remote." + name + "."); !st) return st;
  }
  return removeEmptySections(cfgPath, [&](std::string_view h) { return headerIs(h, "remote", name); });
}

// Picks a message for the user by words in the error text; the first match wins. A refused
// password is tested first, so a text that holds both 403 and connection is reported as a password
// problem and not as an unreachable server.
std::string transportMessage(const Error& err) {
  std::string t;
  for (char c : err.message()) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  auto has = [&](const char* w) { return t.find(w) != std::string::npos; };
  if (has("authentication") || has("401") || has("403"))
    return "Сервер не принял пароль. Проверьте логин и пароль в настройках сервера.";
  if (has("no such host") || has("dial") || has("connection"))
    return "Сервер недоступен. Проверьте адрес и подключение к сети.";
  if (has("repository not found") || has("404")) return "Хранилище не найдено. Проверьте адрес.";
  return "Не удалось связаться с сервером.";
}

// --- the service's registry operations ---------------------------------------------

std::shared_ptr<SecretStore> SyncLayer::secrets() const {
  std::lock_guard lk(secretsMu_);
  return secrets_;
}

void SyncLayer::setSecrets(std::shared_ptr<SecretStore> s) {
  std::lock_guard lk(secretsMu_);
  secrets_ = std::move(s);
}

SecretStore& SyncLayer::passwordStore() {
  std::lock_guard lk(secretsMu_);
  // Created on first need; a store set earlier through setSecrets is kept.
  if (!secrets_) secrets_ = std::make_shared<KeyringSecrets>();
  return *secrets_;
}

Status SyncLayer::writeRemoteMeta(const std::string& name, const std::string& username, const std::string& prefix,
                                bool local, bool managed) {
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  std::string path = configPathOf(*repo);
  // The optional keys below are written only when they apply, so the old section goes first;
  // otherwise a server changed from a folder to a network address would keep local = true.
  if (auto st = dropMetaSection(path, name); !st) return st;
  ConfigFile cf;
  if (auto st = openConfig(path, cf); !st) return st;
  std::string base = "quorvel." + name + ".";
  auto set = [&](const char* key, const std::string& v) -> Status {
    int rc = git_config_set_string(cf.cfg, (base + key).c_str(), v.c_str());
    if (rc != 0) return fail(gitError(rc));
    return {};
  };
  if (!username.empty())
    if (auto st = set("username", username); !st) return st;
  if (auto st = set("prefix", prefix); !st) return st;
  if (local)
    if (auto st = set("local", "true"); !st) return st;
  if (local && managed)
    if (auto st = set("mirror", "true"); !st) return st;
  return {};
}

Status SyncLayer::deleteRemoteMeta(const std::string& name) {
  auto repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  return dropMetaSection(configPathOf(*repo), name);
}

bool SyncLayer::remoteIsManaged(const std::string& name) {
  auto repo = Repository();
  if (!repo) return false;
  return readRemoteMeta(*repo, name).managed;
}

namespace {

// The remote's first address ("" when it has none), or none when no such
// remote is configured.
std::optional<std::string> remoteURL(GitRepo& repo, const std::string& name) {
  auto all = remoteAddresses(repo, name);
  if (!all) return std::nullopt;
  return all->empty() ? std::string() : all->front();
}

}  // namespace

// Reads the file anew on each call, not the repository's cached configuration. hasSecret tells
// only that a password is stored; remoteAuth fetches the password itself.
Result<RemoteInfo> SyncLayer::remoteInfo(const std::string& name, GitRepo& repo) {
  auto url = remoteURL(repo, name);
  if (!url) return fail(noSuchServer(name));
  RemoteInfo info;
  info.name = name;
  // An address written into the configuration by hand with a user part is
  // never shown with it (nor used: the transports refuse it).
  info.url = checkUserinfo(*url) ? *url : redactUserinfo(*url);
  RemoteMeta m = readRemoteMeta(repo, name);
  info.username = m.username;
  info.prefix = m.prefix;
  info.local = m.local;
  info.managed = m.managed;
  info.hasSecret = passwordStore().has(name);
  return info;
}

Result<std::vector<RemoteInfo>> SyncLayer::ListRemotes() {
  auto repo = Repository();
  if (!repo) return std::vector<RemoteInfo>{};
  ConfigFile cf;
  if (auto st = openConfig(configPathOf(*repo), cf); !st) return fail(st.error());
  // A remote has several entries; the set keeps its name once and sorts the list.
  std::set<std::string> names;
  git_config_iterator* it = nullptr;
  int rc = git_config_iterator_new(&it, cf.cfg);
  if (rc != 0) return fail(gitError(rc));
  git_config_entry* e = nullptr;
  while (git_config_next(&e, it) == 0) {
    std::string n = e->name;
    if (n.rfind("remote.", 0) != 0) continue;
    // The name lies between the 7 characters of "remote." and the last dot, so one with dots stays
    // whole: remote.a.b.url has its last dot at 10 and gives a.b. A dot at 6 means a key without a
    // server name, a dot at 7 an empty name; both are skipped.
    auto dot = n.rfind('.');
    if (dot <= 7) continue;
    names.insert(n.substr(7, dot - 7));
  }
  git_config_iterator_free(it);
  std::vector<RemoteInfo> out;
  for (const auto& n : names)
    if (auto info = remoteInfo(n, *repo)) out.push_back(std::move(*info));
  return out;
}

// Adds a server or changes one; both replace the whole definition, so a user name or prefix left
// empty is reset. State checked before the write mutex is checked again under it, because it may
// have changed in the wait. The password is settled before the configuration is touched, so a
// secret store that fails leaves the old sections as they were.
Result<RemoteInfo> SyncLayer::saveRemote(bool update, const RemoteSpec& spec) {
  std::string name = trimSpaces(spec.name);
  if (auto st = validateRemoteName(name); !st) return fail(st.error());
  if (auto st = validateRemoteURL(spec.url); !st) return fail(st.error());
  std::string prefix = spec.prefix.empty() ? kDefaultPrefix : spec.prefix;
  if (auto st = validateRemotePrefix(prefix); !st) return fail(st.error());
  std::string address = trimSpaces(spec.url);
  bool local = isLocalPath(address);
  if (local && !spec.secret.empty()) return fail(Error(kFolderNoPassword));
  if (!local && !spec.secret.empty())
    if (auto st = checkSecretAddress(address); !st) return fail(st.error());
  if (auto st = writable(); !st) return fail(st.error());
  if (update && !Repository()) {
    if (auto st = refreshRepository(); !st && !st.error().is(kNoRepository)) return fail(st.error());
    if (!Repository()) return fail(noSuchServer(name));
  }
  if (local) {
    // An unknown server is refused before the folder at the new address is dealt with.
    if (update) {
      auto repo = Repository();
      if (!repo || !remoteURL(*repo, name)) return fail(noSuchServer(name));
    }
    if (auto st = refuseLibraryOverlap(root(), address); !st) return fail(st.error());
    if (auto st = ensureEmptyServerFolder(address); !st) return fail(st.error());
  }

  std::lock_guard w(writeMutex());
  if (auto st = writable(); !st) return fail(st.error());
  if (update) {
    if (auto st = refreshRepository(); !st && !st.error().is(kNoRepository)) return fail(st.error());
    if (!Repository()) return fail(noSuchServer(name));
  } else {
    if (auto st = ensureStoreLocked(); !st) return fail(st.error());
  }
  auto repo = Repository();
  if (!repo)
    return fail(Error(kNoVersionsYet).rewrap(std::string(kNoVersionsYet.text) + ": the library has no version store"));
  // Read before the section is dropped below: the old address decides whether the stored password
  // may stay.
  auto oldURL = remoteURL(*repo, name);
  if (update && !oldURL) return fail(noSuchServer(name));

  auto& secrets = passwordStore();
  if (!spec.secret.empty()) {
    if (auto st = secrets.set(name, spec.secret); !st)
      return fail(st.error().rewrap(std::string(kNoSecurePlace.text) + ": " + st.error().message()).addKind(kNoSecurePlace));
  } else {
    // A password stays with the address it was given for.
    bool sameOrigin = false;
    // Only a change can keep the password, and only when both addresses have an origin and the two
    // are equal. When a server is added without a password, one left under the same name is
    // removed.
    if (update && oldURL) {
      auto a = addressOrigin(*oldURL), b = addressOrigin(address);
      sameOrigin = a && b && *a == *b;
    }
    if (!sameOrigin) {
      auto st = secrets.remove(name);
      if (!st && !st.error().is(kNoSuchServer))
        return fail(wrap(st.error(), "the stored password of the old address could not be removed"));
    }
  }

  // Stays false for a network address and for a folder whose storage path cannot be worked out.
  bool managed = false;
  if (local)
    if (auto store = attachedStoragePath(address)) managed = hasServerMarker(*store);

  if (auto st = dropRemoteSection(*repo, name); !st) return fail(st.error());
  if (auto st = writeRemoteSection(*repo, name, {address}); !st) return fail(st.error());
  if (auto st = writeRemoteMeta(name, spec.username, prefix, local, managed); !st) return fail(st.error());
  // Handles opened before the change keep the old configuration cached.
  if (auto st = reopenRepository(); !st) return fail(st.error());
  repo = Repository();
  if (!repo) return fail(Error(kNoRepository));
  return remoteInfo(name, *repo);
}

// Once the remote's entries are deleted, ListRemotes no longer shows the server, so the tidying of
// the header, the autosave list and the meta section does not stop on failure. After that point
// only a password that cannot be removed, or rewrite intents that cannot be saved, are reported.
Status SyncLayer::DeleteRemote(std::string_view nameIn) {
  std::string name = trimSpaces(nameIn);
  if (auto st = validateRemoteName(name); !st) return st;
  std::lock_guard w(writeMutex());
  if (auto st = writable(); !st) return st;
  auto repo = Repository();
  if (!repo || !remoteURL(*repo, name)) return fail(noSuchServer(name));
  std::string cfgPath = configPathOf(*repo);
  {
    // Done here and not through dropRemoteSection, which would report a header that cannot be
    // removed as a failure.
    ConfigFile cf;
    if (auto st = openConfig(cfgPath, cf); !st) return st;
    if (auto st = deleteEntries(cf.cfg, "remote." + name + "."); !st) return st;
  }
  (void)removeEmptySections(cfgPath, [&](std::string_view h) { return headerIs(h, "remote", name); });
  if (auto st = removeAutosaveServer(name); !st)
    log::printf("Версии: вычеркнуть сервер «{}» из автосохранения: {}", name, st.error().message());
  (void)deleteRemoteMeta(name);
  (void)reopenRepository();
  if (auto st = passwordStore().remove(name); !st && !st.error().is(kNoSuchServer))
    return fail(st.error().rewrap("the server was removed but its password could not be: " + st.error().message()));
  RewriteIntentStore intents = loadRewriteIntents(storeDir());
  // The intents are saved again only when one for this server was found and taken out.
  size_t before = intents.intents.size();
  std::erase_if(intents.intents, [&](const RewriteIntent& i) { return i.Remote == name; });
  if (intents.intents.size() != before)
    if (auto st = intents.save(); !st) return st;
  return {};
}

Result<std::string> SyncLayer::RemoteSecret(std::string_view nameIn) {
  std::string name = trimSpaces(nameIn);
  if (auto st = validateRemoteName(name); !st) return fail(st.error());
  return passwordStore().get(name);
}

// None when no password can be read or it is empty; a push then goes without credentials. With a
// password but no user name, the name token is sent.
std::optional<BasicCredentials> SyncLayer::remoteAuth(const std::string& name, const RemoteInfo& info) {
  auto pw = passwordStore().get(name);
  if (!pw || pw->empty()) return std::nullopt;
  return BasicCredentials{info.username.empty() ? "token" : info.username, *pw};
}

}  // namespace quorvel::versions
