/*
 * Serves pages and deliberately awkward replies over loopback HTTP. One catch-all handler records
 * the request, then tries the built-in paths in turn and looks among the stored pages last. Pages
 * and the record are shared between the test's thread and the server's threads under mu_, which is
 * not held during the waits.
 */
#include "tests/support/fake_site.h"

#include <strings.h>

#include <chrono>
#include <thread>

namespace quorvel::testing {

namespace {
// Waits `ms`, ending early when the client has gone.
void waitFor(const http::Request& r, int ms) {
  // Polling in 10 ms steps is what lets the wait notice a departed client; zero or a negative
  // value returns at once.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until && !r.ctx.done())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
}  // namespace

FakeSite::FakeSite() {
  router_.handle("/", [this](http::Request& r, http::Response& w) { serve(r, w); });
  server_ = std::make_unique<TestServer>(router_);
  // One served request proves the accept loop runs: a server closed before
  // its loop has its acceptor misses the close and blocks its destructor.
  (void)request(server_->port(), "GET", "/__ready");
}

FakeSite::~FakeSite() = default;

std::string FakeSite::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void FakeSite::page(const std::string& path, const std::string& body, const std::string& contentType, int status) {
  std::lock_guard lock(mu_);
  // Setting the same path again replaces the earlier page, also while the server is running.
  pages_[path] = {body, contentType, status};
}

std::string FakeSite::Seen::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

std::vector<FakeSite::Seen> FakeSite::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int FakeSite::count(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // The match is on the whole target, query included, so "/redirect?n=1" can be counted apart from
  // "/redirect". A prefix of "/big" also counts "/bigger".
  for (const auto& s : seen_) n += s.target.starts_with(prefix) ? 1 : 0;
  return n;
}

void FakeSite::serve(http::Request& r, http::Response& w) {
  // Leaves before the record is written, so tests that count requests do not see the probe.
  if (r.path == "/__ready") return;
  {
    std::lock_guard lock(mu_);
    seen_.push_back({r.target, r.headers});
  }
  // A missing or non-numeric parameter gives 0.
  auto num = [&](const char* key) { return std::atoi(r.query(key).c_str()); };
  const std::string& p = r.path;
  if (p == "/redirect") {
    // n=2 leads to n=1, then n=0, then "arrived": two redirects and three recorded requests.
    int n = num("n");
    if (n <= 0) {
      w.write("arrived");
      return;
    }
    w.setStatus(302);
    w.setHeader("Location", "/redirect?n=" + std::to_string(n - 1));
    return;
  }
  if (p == "/to") {
    w.setStatus(302);
    w.setHeader("Location", r.query("url"));
    return;
  }
  if (p == "/slow") {
    waitFor(r, num("ms"));
    w.write("<title>Slow page</title><p>late</p>");
    return;
  }
  if (p == "/stall") {
    w.setHeader("Content-Type", "text/html");
    // The announced length is 100000 more than what is sent: n=5 promises 100005 bytes and
    // delivers 5.
    w.startStream(static_cast<std::uint64_t>(num("n")) + 100000);
    w.writeStream(std::string(static_cast<std::size_t>(num("n")), 'x'));
    waitFor(r, num("ms"));
    return;  // shorter than announced: the client sees a broken body
  }
  if (p == "/big") {
    w.write(std::string(static_cast<std::size_t>(num("n")), 'b'));
    return;
  }
  if (p == "/echo") {
    w.setHeader("Content-Type", "application/octet-stream");
    w.write(r.body);
    return;
  }
  if (p == "/status") {
    w.setStatus(num("code"));
    w.write("status page");
    return;
  }
  // The page is copied out so that the reply is written without the lock. Since the built-in paths
  // return earlier, a page stored under one of them, such as /slow, is never reached.
  Page page;
  {
    std::lock_guard lock(mu_);
    auto it = pages_.find(p);
    if (it == pages_.end()) {
      w.text(404, "404 page not found");
      return;
    }
    page = it->second;
  }
  w.setStatus(page.status);
  w.setHeader("Content-Type", page.contentType);
  w.write(page.body);
}

}  // namespace quorvel::testing
