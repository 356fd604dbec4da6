// Smart HTTP(S) over libcurl. Each request runs on a curl multi handle
// driven from the stream's own read, so the response streams through in
// small pieces and every wait is bounded by the transfer's budget.
#include <curl/curl.h>
#include <git2/sys/credential.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "internal/versions/transport_impl.h"

namespace quorvel::versions::transport {

namespace http_impl {

struct Url {
  std::string scheme, host, hostPort, path;  // path without a trailing "/"
  int port = 0;
  std::string origin() const { return scheme + "://" + hostPort; }
};

std::optional<Url> parseUrl(const std::string& s) {
  auto o = addressOrigin(s);
  auto sep = s.find("://");
  if (!o || sep == std::string::npos || (o->scheme != "http" && o->scheme != "https")) return std::nullopt;
  Url u;
  u.scheme = o->scheme;
  u.host = o->host;
  u.port = o->port;
  std::string rest = s.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  u.hostPort = rest.substr(0, slash);
  if (u.hostPort.find('@') != std::string::npos) return std::nullopt;  // never a user part in the address
  u.path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  return u;
}

struct HttpSub;

// One exchange as libgit2 sees it: writes gather the body, the first read sends it. A 401 or a
// redirect can make it run more than once, which is why `request` outlives the curl handles.
struct HttpStream {
  // Must stay the first member: libgit2 holds a pointer to it, and the callbacks cast that pointer
  // back to the whole stream.
  git_smart_subtransport_stream parent{};
  HttpSub* sub = nullptr;
  git_smart_service_t action{};
  std::string request;  // body of a POST, gathered from write()
  bool sent = false;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // Bytes before `pos` were already handed out; the rest is still unread.
  std::string buf;
  size_t pos = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE]{};
  Context::Clock::time_point lastActivity{};
  curl_off_t lastDown = 0, lastUp = 0;
  bool checked = false;  // the status of the current response was looked at
};

// State shared by the streams of one transport. A redirect or a password learned during the
// listing lives here, so the POST that follows uses the new base and sends the credentials at
// once. `parent` must stay first because of the cast in `action`.
struct HttpSub {
  git_smart_subtransport parent{};
  git_transport* owner = nullptr;
  Budget budget;
  std::optional<Url> base;
  std::optional<BasicCredentials> cred;
  std::string credOrigin;  // credentials go to this origin only
  bool credAsked = false;
  int redirects = 0;
  HttpStream* current = nullptr;

  static int action(git_smart_subtransport_stream** out, git_smart_subtransport* t, const char* url,
                    git_smart_service_t action);
  // Streams are freed by the smart transport itself.
  static int close(git_smart_subtransport*) { return 0; }
};

const char* serviceName(git_smart_service_t a) {
  return (a == GIT_SERVICE_UPLOADPACK_LS || a == GIT_SERVICE_UPLOADPACK) ? "git-upload-pack" : "git-receive-pack";
}

// A listing is a GET of "/info/refs"; the other two services are POSTs.
bool isListing(git_smart_service_t a) { return a == GIT_SERVICE_UPLOADPACK_LS || a == GIT_SERVICE_RECEIVEPACK_LS; }

// Must return the full byte count, since curl treats any other value as a write error and ends the
// transfer.
size_t onData(char* p, size_t size, size_t n, void* self) {
  auto* s = static_cast<HttpStream*>(self);
  s->buf.append(p, size * n);
  s->lastActivity = Context::Clock::now();
  return size * n;
}

int onProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* s = static_cast<HttpStream*>(self);
  // `onData` sees received body bytes only, so a long upload would look idle without comparing the
  // counters here.
  if (dlnow != s->lastDown || ulnow != s->lastUp) {
    s->lastDown = dlnow;
    s->lastUp = ulnow;
    s->lastActivity = Context::Clock::now();
  }
  // Ending here is what the idle deadline rests on: curl calls this at
  // least once a second while a transfer waits.
  return s->sub->budget.stopReason(s->sub->base->host, s->lastActivity).empty() ? 0 : 1;
}

// Drops the handles and the response state but keeps `request` and `action`, so the same request
// can be sent again. The easy handle leaves the multi handle before either is cleaned up, and the
// header list goes last because the easy handle refers to it.
void resetRequest(HttpStream* s) {
  if (s->multi && s->easy) curl_multi_remove_handle(s->multi, s->easy);
  if (s->easy) curl_easy_cleanup(s->easy);
  if (s->multi) curl_multi_cleanup(s->multi);
  if (s->headers) curl_slist_free_all(s->headers);
  s->multi = nullptr;
  s->easy = nullptr;
  s->headers = nullptr;
  s->buf.clear();
  s->pos = 0;
  s->done = false;
  s->result = CURLE_OK;
  s->checked = false;
  s->errbuf[0] = 0;
}

int startRequest(HttpStream* s) {
  resetRequest(s);
  HttpSub* sub = s->sub;
  const Url& base = *sub->base;
  std::string url = base.origin() + base.path;
  bool post = !isListing(s->action);
  if (post)
    url += std::string("/") + serviceName(s->action);
  else
    url += std::string("/info/refs?service=") + serviceName(s->action);

  // Both handles are stored in the stream before the check, so if one of them fails the other is
  // still released by `resetRequest`.
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (!s->easy || !s->multi) return failWith("cannot start an http request");
  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to `checkStatus`, which limits them to the same host.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (auto ca = caFile(); !ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  long connectMs = static_cast<long>(std::min<long long>(sub->budget.limits.connect.count(), sub->budget.leftMs()));
  // At least 1 ms, because 0 would tell curl to use its own default connect timeout instead of the
  // little time left.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, connectMs));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s);
  // Without this curl never calls `onProgress`, and a silent server would not be noticed from
  // inside the transfer.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, s);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "git/2.0 (quorvel-editor)");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  s->headers = curl_slist_append(s->headers, "Pragma: no-cache");
  if (post) {
    std::string svc = serviceName(s->action);
    s->headers = curl_slist_append(s->headers, ("Content-Type: application/x-" + svc + "-request").c_str());
    s->headers = curl_slist_append(s->headers, ("Accept: application/x-" + svc + "-result").c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // curl does not copy this buffer, so `request` must stay unchanged while the transfer runs;
    // `streamWrite` refuses data after sending for that reason. The size is given explicitly
    // because pack data may contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->request.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->request.size()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->headers);
  // Credentials only for the origin that asked for them.
  if (sub->cred && sub->credOrigin == base.origin()) {
    // With Basic as the only method, curl sends the password with the first request instead of
    // waiting for a 401.
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, sub->cred->user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, sub->cred->password.c_str());
  }
  curl_multi_add_handle(s->multi, e);
  // The idle time starts anew with each request, so time spent on an earlier answer or on asking
  // for credentials is not counted.
  s->lastActivity = Context::Clock::now();
  s->sent = true;
  return 0;
}

// Runs the request until data is buffered or it ends.
int pump(HttpStream* s) {
  // Leaves as soon as one round has delivered something, so the buffer holds little more than what
  // the reader has not taken yet.
  while (s->pos == s->buf.size() && !s->done) {
    std::string stop = s->sub->budget.stopReason(s->sub->base->host, s->lastActivity);
    // The second argument marks a timeout, which is recognised by the opening words of the reason;
    // changing that text in the budget would change the kind of error.
    if (!stop.empty()) return failWith(stop, stop.rfind("connection timed out", 0) == 0);
    int running = 0;
    curl_multi_perform(s->multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(s->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        s->done = true;
        s->result = m->data.result;
      }
    }
    if (s->pos < s->buf.size() || s->done) break;
    // Returns early on socket activity; the 200 ms cap makes sure the budget is looked at about
    // five times a second while nothing happens.
    curl_multi_poll(s->multi, nullptr, 0, 200, nullptr);
  }
  return 0;
}

// Turns the curl result into an error text with a fixed opening per kind. Timeouts are also
// flagged as such.
int curlFailure(HttpStream* s) {
  const std::string& host = s->sub->base->host;
  std::string detail = s->errbuf[0] ? s->errbuf : curl_easy_strerror(s->result);
  switch (s->result) {
    case CURLE_ABORTED_BY_CALLBACK: {
      // The progress callback can return only a number, so the reason is asked for again here,
      // with a fixed text in case the budget no longer names one.
      std::string stop = s->sub->budget.stopReason(host, s->lastActivity);
      if (stop.empty()) stop = "connection timed out: " + host + " did not answer in time";
      return failWith(stop, stop.rfind("connection timed out", 0) == 0);
    }
    case CURLE_OPERATION_TIMEDOUT:
      return failWith("connection timed out: " + host + ": " + detail, true);
    case CURLE_COULDNT_RESOLVE_HOST:
      return failWith("no such host: " + host);
    case CURLE_COULDNT_CONNECT:
      return failWith("connection failed: " + detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
      return failWith("tls: the certificate of " + host + " could not be verified: " + detail);
    default:
      return failWith("http transfer with " + host + " failed: " + detail);
  }
}

// Looks at the status of a finished header block; may restart the request
// (credentials, a redirect on the same host). 1 means "restarted".
int checkStatus(HttpStream* s) {
  // Returns 0 to go on, 1 after a restart and -1 on failure. With 0, `checked` tells whether a
  // status was there at all.
  HttpSub* sub = s->sub;
  long code = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0) return 0;  // no answer yet
  // A restart clears this again through `resetRequest`, so the new response gets its own check.
  s->checked = true;
  const std::string& host = sub->base->host;
  if (code == 401) {
    // A 401 although credentials are already held ends the attempt; asking again could loop
    // forever.
    if (sub->cred) return failWith("authentication failed: " + host + " answered 401 to the stored user name and password");
    if (sub->credAsked) return failWith("authentication required: " + host + " answered 401");
    sub->credAsked = true;
    git_credential* c = nullptr;
    int rc = git_transport_smart_credentials(&c, sub->owner, nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
    if (rc != 0 || !c) return failWith("authentication required: " + host + " answered 401 and no password is stored");
    if (c->credtype != GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
      git_credential_free(c);
      return failWith("authentication required: " + host + " wants a user name and password");
    }
    auto* up = reinterpret_cast<git_credential_userpass_plaintext*>(c);
    // The strings belong to the credential and are copied before it is freed.
    BasicCredentials bc{up->username ? up->username : "", up->password ? up->password : ""};
    git_credential_free(c);
    // Checked before the password is stored in `sub->cred`, so `startRequest` cannot send it over
    // plain http to another machine.
    if (sub->base->scheme != "https" && !isLoopbackHost(host))
      return failWith("a password is sent only over https or to this computer: " + host +
                      " asked for it over plain http");
    sub->cred = std::move(bc);
    sub->credOrigin = sub->base->origin();
    return startRequest(s) == 0 ? 1 : -1;
  }
  if (code >= 300 && code < 400) {
    char* loc = nullptr;
    // curl gives the absolute target even for a relative Location header. The string belongs to
    // the easy handle and dies with it on restart, hence the copy in `full`.
    curl_easy_getinfo(s->easy, CURLINFO_REDIRECT_URL, &loc);
    std::string suffix = std::string("/info/refs?service=") + serviceName(s->action);
    std::optional<Url> to = loc ? parseUrl(loc) : std::nullopt;
    // Only a listing is followed, since it has no body to repeat. A move from http to https is
    // accepted, the reverse is not.
    if (!isListing(s->action) || !to || to->host != host ||
        !(to->scheme == sub->base->scheme || to->scheme == "https"))
      return failWith("the server at " + host + " redirected to another address; only the same host is followed");
    std::string full = std::string(loc);
    auto q = full.find(suffix);
    if (q == std::string::npos) return failWith("the server at " + host + " redirected to an unexpected address");
    // The count is kept in the transport, so five redirects are the limit for all its streams
    // together.
    if (++sub->redirects > 5)
      return failWith("the server at " + host + " redirected too many times");
    sub->base = parseUrl(full.substr(0, q));
    if (!sub->base) return failWith("the server at " + host + " redirected to an unexpected address");
    return startRequest(s) == 0 ? 1 : -1;
  }
  if (code == 403) return failWith("authentication failed: " + host + " answered 403 (access denied)");
  if (code == 404) return failWith("repository not found: " + host + " answered 404");
  if (code != 200) return failWith("unexpected http status " + std::to_string(code) + " from " + host);
  char* ctype = nullptr;
  curl_easy_getinfo(s->easy, CURLINFO_CONTENT_TYPE, &ctype);
  std::string want = std::string("application/x-") + serviceName(s->action) +
                     (isListing(s->action) ? "-advertisement" : "-result");
  // Compared as a prefix, so parameters after the type do no harm. A plain file server or a login
  // page that answers 200 is caught here, before its body reaches libgit2.
  if (!ctype || std::string(ctype).rfind(want, 0) != 0)
    return failWith("the server at " + host + " does not speak the smart git protocol");
  return 0;
}

int streamRead(git_smart_subtransport_stream* st, char* out, size_t size, size_t* got) {
  auto* s = reinterpret_cast<HttpStream*>(st);
  *got = 0;
  // The first read sends the request, because only then is the body known to be complete.
  if (!s->sent && startRequest(s) != 0) return -1;
  for (;;) {
    if (pump(s) != 0) return -1;
    if (!s->checked) {
      // A transfer that failed before its status was looked at is reported by its curl error,
      // which says more than a missing status.
      if (s->done && s->result != CURLE_OK) return curlFailure(s);
      int rc = checkStatus(s);
      if (rc < 0) return -1;
      if (rc == 1) continue;  // restarted
      if (!s->checked) {
        if (s->done) return failWith("the server at " + s->sub->base->host + " closed the connection");
        continue;
      }
    }
    if (s->pos < s->buf.size()) {
      // A read may return less than asked for; the rest stays buffered for the next call.
      size_t n = std::min(size, s->buf.size() - s->pos);
      std::memcpy(out, s->buf.data() + s->pos, n);
      s->pos += n;
      if (s->pos == s->buf.size()) {
        s->buf.clear();
        s->pos = 0;
      }
      *got = n;
      return 0;
    }
    // Success with `*got` still 0 tells libgit2 that the response has ended.
    if (s->done) return s->result == CURLE_OK ? 0 : curlFailure(s);
  }
}

int streamWrite(git_smart_subtransport_stream* st, const char* data, size_t len) {
  auto* s = reinterpret_cast<HttpStream*>(st);
  if (s->sent) return failWith("an http request cannot be written to after it was sent");
  s->request.append(data, len);
  return 0;
}

// Called by the smart transport, which owns the stream that `action` allocated. It clears
// `current` so the transport keeps no pointer to freed memory.
void streamFree(git_smart_subtransport_stream* st) {
  auto* s = reinterpret_cast<HttpStream*>(st);
  resetRequest(s);
  if (s->sub && s->sub->current == s) s->sub->current = nullptr;
  delete s;
}

int HttpSub::action(git_smart_subtransport_stream** out, git_smart_subtransport* t, const char* url,
                    git_smart_service_t action) {
  auto* sub = reinterpret_cast<HttpSub*>(t);
  // The address is taken from the first call only. Later calls keep `base`, which a redirect may
  // have changed since.
  if (!sub->base) {
    sub->base = parseUrl(url);
    if (!sub->base) return failWith("not an http address the store can use");
  }
  auto* s = new HttpStream;
  s->parent.subtransport = t;
  s->parent.read = streamRead;
  s->parent.write = streamWrite;
  s->parent.free = streamFree;
  s->sub = sub;
  s->action = action;
  sub->current = s;
  *out = &s->parent;
  return 0;
}

}  // namespace http_impl

int httpTransport(git_transport** out, git_remote* owner, void*) {
  static std::once_flag once;
  // curl's global setup must run once before any handle is made, and two remotes may be opened at
  // the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return smartTransport<http_impl::HttpSub>(out, owner, true);
}

}  // namespace quorvel::versions::transport
