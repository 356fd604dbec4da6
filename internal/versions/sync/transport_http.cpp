// Smart HTTP(S) on the program's HTTP client. Each request is an exchange
// driven from the stream's own read, so the response streams through in
// small pieces and every wait is bounded by the transfer's budget.
#include <git2/sys/credential.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "internal/httpclient/httpclient.h"
#include "internal/versions/sync/transport_impl.h"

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

struct HttpStream {
  git_smart_subtransport_stream parent{};
  HttpSub* sub = nullptr;
  git_smart_service_t action{};
  std::string request;  // body of a POST, gathered from write()
  bool streamed = false;  // the body goes out piece by piece instead
  bool sent = false;
  std::unique_ptr<httpclient::Exchange> exchange;  // the request whose answer is read
  // A push whose body is out: the wait for its report, how long it is and
  // how much was sent.
  std::optional<Context> answer;
  std::chrono::milliseconds answerLimit{0};
  size_t bodySize = 0;
};

Result<std::unique_ptr<ReceivePackRequest>> receivePack(HttpSub* sub);

struct HttpSub {
  HttpSub() {
    carrier.exchange = [this] { return receivePack(this); };
  }
  git_smart_subtransport parent{};
  git_transport* owner = nullptr;
  ReceivePackCarrier carrier;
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

// The wait for the report of a push of `sent` bytes, from now: the server
// may spend it indexing what it received, so no idle limit holds then.
void awaitReport(HttpStream* s, size_t sent) {
  const Budget& b = s->sub->budget;
  s->bodySize = sent;
  s->answerLimit = b.limits.idle + std::chrono::duration_cast<std::chrono::milliseconds>(
                                       b.limits.reportPerMiB * (static_cast<double>(sent) / (1u << 20)));
  s->answer = b.base.withTimeout(s->answerLimit);
}

const char* serviceName(git_smart_service_t a) {
  return (a == GIT_SERVICE_UPLOADPACK_LS || a == GIT_SERVICE_UPLOADPACK) ? "git-upload-pack" : "git-receive-pack";
}

bool isListing(git_smart_service_t a) { return a == GIT_SERVICE_UPLOADPACK_LS || a == GIT_SERVICE_RECEIVEPACK_LS; }

// The exchange of the request of `s` with the current base address.
std::unique_ptr<httpclient::Exchange> newExchange(HttpStream* s) {
  HttpSub* sub = s->sub;
  const Url& base = *sub->base;
  std::string url = base.origin() + base.path;
  bool post = !isListing(s->action);
  httpclient::Request req;
  if (post)
    url += std::string("/") + serviceName(s->action);
  else
    url += std::string("/info/refs?service=") + serviceName(s->action);
  req.url = url;
  req.headers = {"User-Agent: git/2.0 (quorvel-editor)", "Pragma: no-cache"};
  if (post) {
    std::string svc = serviceName(s->action);
    req.method = "POST";
    req.headers.push_back("Content-Type: application/x-" + svc + "-request");
    req.headers.push_back("Accept: application/x-" + svc + "-result");
    if (s->streamed)
      req.streamBody = true;
    else
      req.body = s->request;
  }
  httpclient::Options opts;
  opts.connectTimeout = sub->budget.limits.connect;
  if (!s->answer) opts.idle = sub->budget.limits.idle;
  opts.caBundle = caFile();
  opts.proxy = httpclient::Proxy::FromEnvironment;
  opts.decompress = true;
  opts.pollInterval = std::chrono::milliseconds(200);
  // Credentials only for the origin that asked for them.
  if (sub->cred && sub->credOrigin == base.origin()) opts.basicAuth = {sub->cred->user, sub->cred->password};
  return std::make_unique<httpclient::Exchange>(
      s->answer ? *s->answer : sub->budget.ctx.withDeadline(sub->budget.deadline), std::move(req), std::move(opts));
}

// Sends the request of `s` to the current base address and waits for the
// head of the answer.
Status startRequest(HttpStream* s) {
  s->exchange = newExchange(s);
  s->sent = true;
  return s->exchange->start();
}

int transferFailure(HttpStream* s, const Error& err) {
  const Budget& budget = s->sub->budget;
  const std::string& host = s->sub->base->host;
  const std::string& detail = err.message();
  if (s->answer && is(err, kDeadlineExceeded))
    return failNoAnswer("the server did not answer in time: " + host + " received " + std::to_string(s->bodySize) +
                        " bytes of the push and sent no report within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s->answerLimit).count()) +
                        " s");
  if (is(err, httpclient::kIdle) || is(err, kDeadlineExceeded) || is(err, kCanceled)) {
    // The budget words the stop; an idle stop is one with no activity for
    // the whole idle limit.
    auto now = Context::Clock::now();
    std::string stop = budget.stopReason(host, is(err, httpclient::kIdle) ? now - budget.limits.idle : now);
    if (stop.empty()) stop = "connection timed out: " + host + " did not answer in time";
    return failWith(stop, stop.rfind("connection timed out", 0) == 0);
  }
  if (is(err, httpclient::kConnectTimeout)) return failWith("connection timed out: " + host + ": " + detail, true);
  if (is(err, httpclient::kNoSuchHost)) return failWith("no such host: " + host);
  if (is(err, httpclient::kConnectFailed)) return failWith("connection failed: " + detail);
  if (is(err, httpclient::kCertificate))
    return failWith("tls: the certificate of " + host + " could not be verified: " + detail);
  return failWith("http transfer with " + host + " failed: " + detail);
}

// Looks at the status of the answer's head; may ask for the request again
// (credentials, a redirect on the same host). 1 means "send it again".
int checkStatus(HttpStream* s) {
  HttpSub* sub = s->sub;
  const httpclient::Head& head = s->exchange->head();
  const int code = head.status;
  const std::string& host = sub->base->host;
  if (code == 401) {
    if (sub->cred) return failAuth("authentication failed: " + host + " answered 401 to the stored user name and password");
    if (sub->credAsked) return failAuth("authentication required: " + host + " answered 401");
    sub->credAsked = true;
    git_credential* c = nullptr;
    int rc = git_transport_smart_credentials(&c, sub->owner, nullptr, GIT_CREDENTIAL_USERPASS_PLAINTEXT);
    if (rc != 0 || !c) return failAuth("authentication required: " + host + " answered 401 and no password is stored");
    if (c->credtype != GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
      git_credential_free(c);
      return failAuth("authentication required: " + host + " wants a user name and password");
    }
    auto* up = reinterpret_cast<git_credential_userpass_plaintext*>(c);
    BasicCredentials bc{up->username ? up->username : "", up->password ? up->password : ""};
    git_credential_free(c);
    if (sub->base->scheme != "https" && !isLoopbackHost(host))
      return failWith("a password is sent only over https or to this computer: " + host +
                      " asked for it over plain http");
    sub->cred = std::move(bc);
    sub->credOrigin = sub->base->origin();
    return 1;
  }
  if (code >= 300 && code < 400) {
    const std::string& loc = head.redirectURL;
    std::string suffix = std::string("/info/refs?service=") + serviceName(s->action);
    std::optional<Url> to = !loc.empty() ? parseUrl(loc) : std::nullopt;
    if (!isListing(s->action) || !to || to->host != host ||
        !(to->scheme == sub->base->scheme || to->scheme == "https"))
      return failWith("the server at " + host + " redirected to another address; only the same host is followed");
    auto q = loc.find(suffix);
    if (q == std::string::npos) return failWith("the server at " + host + " redirected to an unexpected address");
    if (++sub->redirects > 5)
      return failWith("the server at " + host + " redirected too many times");
    sub->base = parseUrl(loc.substr(0, q));
    if (!sub->base) return failWith("the server at " + host + " redirected to an unexpected address");
    return 1;
  }
  if (code == 403) return failAuth("authentication failed: " + host + " answered 403 (access denied)");
  if (code == 404) return failWith("repository not found: " + host + " answered 404");
  if (code != 200) return failWith("unexpected http status " + std::to_string(code) + " from " + host);
  std::string want = std::string("application/x-") + serviceName(s->action) +
                     (isListing(s->action) ? "-advertisement" : "-result");
  if (head.contentType.rfind(want, 0) != 0)
    return failWith("the server at " + host + " does not speak the smart git protocol");
  return 0;
}

// Sends the request and reads the head of its answer, again with
// credentials or to a redirected address when the answer asks for that.
int openResponse(HttpStream* s) {
  for (;;) {
    if (auto st = startRequest(s); !st) return transferFailure(s, st.error());
    int rc = checkStatus(s);
    if (rc != 1) return rc;
  }
}

int streamRead(git_smart_subtransport_stream* st, char* out, size_t size, size_t* got) {
  auto* s = reinterpret_cast<HttpStream*>(st);
  *got = 0;
  if (!s->sent) {
    if (s->action == GIT_SERVICE_RECEIVEPACK) awaitReport(s, s->request.size());
    if (openResponse(s) != 0) {
      s->exchange.reset();
      return -1;
    }
  }
  if (!s->exchange) return failWith("the http request to " + s->sub->base->host + " failed");
  auto piece = s->exchange->read(size);
  if (!piece) return transferFailure(s, piece.error());
  if (s->action == GIT_SERVICE_RECEIVEPACK_LS) s->sub->carrier.keep(piece->data(), piece->size());
  std::memcpy(out, piece->data(), piece->size());
  *got = piece->size();
  return 0;
}

int streamWrite(git_smart_subtransport_stream* st, const char* data, size_t len) {
  auto* s = reinterpret_cast<HttpStream*>(st);
  if (s->sent) return failWith("an http request cannot be written to after it was sent");
  s->request.append(data, len);
  return 0;
}

void streamFree(git_smart_subtransport_stream* st) {
  auto* s = reinterpret_cast<HttpStream*>(st);
  if (s->sub && s->sub->current == s) s->sub->current = nullptr;
  delete s;
}

int HttpSub::action(git_smart_subtransport_stream** out, git_smart_subtransport* t, const char* url,
                    git_smart_service_t action) {
  auto* sub = reinterpret_cast<HttpSub*>(t);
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

// A receive-pack request. What fits in kHeld is posted whole once it is
// complete, so that it can be sent again when the server asks for
// credentials. A larger one goes out as a chunked POST while it is being
// written; it cannot be sent twice, so when no credentials are held yet a
// probe (an empty request, as the git command sends) settles them first.
class HttpReceivePack : public ReceivePackRequest {
 public:
  static constexpr size_t kHeld = 1u << 20;

  explicit HttpReceivePack(HttpSub* sub) {
    s_.sub = sub;
    s_.action = GIT_SERVICE_RECEIVEPACK;
  }

  Status write(std::string_view piece) override {
    sent_ += piece.size();
    if (s_.streamed) return sendPiece(piece);
    s_.request.append(piece);
    if (s_.request.size() < kHeld) return {};
    if (!s_.sub->cred) {
      HttpStream probe;
      probe.sub = s_.sub;
      probe.action = GIT_SERVICE_RECEIVEPACK;
      probe.request = "0000";
      if (openResponse(&probe) != 0) return fail(transferError(-1));
    }
    s_.streamed = true;
    s_.exchange = newExchange(&s_);
    s_.sent = true;
    std::string held = std::move(s_.request);
    s_.request = std::string();
    return sendPiece(held);
  }

  Result<std::string> finish() override {
    awaitReport(&s_, sent_);
    if (!s_.streamed) {
      if (openResponse(&s_) != 0) return fail(transferError(-1));
    } else {
      s_.exchange->relimit(*s_.answer, std::nullopt);
      if (auto st = s_.exchange->start(); !st) {
        transferFailure(&s_, st.error());
        return fail(transferError(-1));
      }
      int rc = checkStatus(&s_);
      if (rc == 1)
        failAuth("authentication required: " + s_.sub->base->host + " asked for credentials after the push was sent");
      if (rc != 0) return fail(transferError(-1));
    }
    std::string answer;
    for (;;) {
      auto piece = s_.exchange->read();
      if (!piece) {
        transferFailure(&s_, piece.error());
        return fail(transferError(-1));
      }
      if (piece->empty()) return answer;
      answer += *piece;
    }
  }

 private:
  Status sendPiece(std::string_view piece) {
    if (auto st = s_.exchange->send(piece); !st) {
      transferFailure(&s_, st.error());
      return fail(transferError(-1));
    }
    return {};
  }

  HttpStream s_;
  size_t sent_ = 0;
};

Result<std::unique_ptr<ReceivePackRequest>> receivePack(HttpSub* sub) {
  if (!sub->base) return fail(Error("the remote is not connected over http"));
  return std::unique_ptr<ReceivePackRequest>(std::make_unique<HttpReceivePack>(sub));
}

}  // namespace http_impl

int httpTransport(git_transport** out, git_remote* owner, void*) {
  return smartTransport<http_impl::HttpSub>(out, owner, true);
}

}  // namespace quorvel::versions::transport
