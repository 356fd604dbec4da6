// A fake update channel on 127.0.0.1 for the update tests: files served as
// set (manifests signed with the test release key and their ".sig"), held
// replies released by the test, and archive servers that stall, over-send,
// truncate or trickle. It counts the requests of each path.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/update/download.h"
#include "internal/update/signature.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace quorvel::update::testing {

// A well-formed digest for references that are never downloaded.
inline const std::string kAnyDigest(64, 'a');

inline std::string testDataPath(const std::string& name) {
  return std::string(QUORVEL_SOURCE_DIR) + "/tests/data/update/" + name;
}

// The test release key's raw public half.
inline std::string testPublicKey() { return quorvel::testing::readText(testDataPath("release-test.pub")); }

// Makes the process trust only the test key (what the test build of the
// program does in its main).
inline void trustTestKey() { trustOnlyKeyForTesting(testPublicKey()); }

// 64 raw bytes of Ed25519 over `message` with the test key's private half.
inline std::string signWithTestKey(std::string_view message) {
  std::string pem = quorvel::testing::readText(testDataPath("release-test.key"));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                         EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!key || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return {};
  sig.resize(len);
  return sig;
}

inline std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hexLower(md, len);
}

class FakeChannel {
 public:
  // How an archive path answers.
  enum class Mode {
    Whole,      // the bytes with their length
    Truncate,   // announces the whole length, sends `param` bytes and closes
    StallBody,  // sends `param` bytes of the announced length, then nothing
    StallHead,  // sends nothing at all
    Trickle,    // one byte every `param` ms
  };

  FakeChannel() {
    router_.handle("/", [this](http::Request& r, http::Response& w) { serve(r, w); });
    server_ = std::make_unique<quorvel::testing::TestServer>(router_);
  }
  ~FakeChannel() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    server_.reset();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return active_ == 0; });
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + path; }

  void file(const std::string& path, const std::string& body, int status = 200) {
    std::lock_guard lock(mu_);
    files_[path] = {body, status};
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }
  // The manifest at `path` and its signature at `path` + ".sig".
  void signedManifest(const std::string& path, const std::string& json) {
    file(path, json);
    file(path + ".sig", signWithTestKey(json));
  }
  void archive(const std::string& path, const std::string& bytes, Mode mode = Mode::Whole, int param = 0) {
    std::lock_guard lock(mu_);
    archives_[path] = {bytes, mode, param};
  }
  void redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(mu_);
    redirects_[path] = location;
  }
  // Requests of `path` wait until release().
  void hold(const std::string& path) {
    std::lock_guard lock(mu_);
    held_[path] = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    cv_.notify_all();
  }

  int count(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  // Waits (at most 10 s) until `path` was asked for `n` times.
  bool waitForCount(const std::string& path, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      auto it = counts_.find(path);
      return it != counts_.end() && it->second >= n;
    });
  }
  std::string lastUserAgent() const {
    std::lock_guard lock(mu_);
    return lastAgent_;
  }
  std::string lastTarget() const {
    std::lock_guard lock(mu_);
    return lastTarget_;
  }

 private:
  struct File {
    std::string body;
    int status = 200;
  };
  struct Archive {
    std::string bytes;
    Mode mode = Mode::Whole;
    int param = 0;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  int active_ = 0;
  std::map<std::string, File> files_;
  std::map<std::string, Archive> archives_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, bool> held_;
  std::map<std::string, int> counts_;
  std::string lastAgent_, lastTarget_;
  http::Router router_;
  std::unique_ptr<quorvel::testing::TestServer> server_;

  // Waits until the client leaves, the channel closes or `until` passes.
  void idle(const http::Request& r, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    while (!closing_ && !r.ctx.done() && std::chrono::steady_clock::now() < until)
      cv_.wait_for(lock, std::chrono::milliseconds(20));
  }

  void serve(http::Request& r, http::Response& w) {
    struct Active {
      FakeChannel* c;
      explicit Active(FakeChannel* ch) : c(ch) {
        std::lock_guard l(c->mu_);
        ++c->active_;
      }
      ~Active() {
        {
          std::lock_guard l(c->mu_);
          --c->active_;
        }
        c->cv_.notify_all();
      }
    } active{this};
    std::unique_lock lock(mu_);
    ++counts_[r.path];
    lastAgent_ = r.header("User-Agent");
    lastTarget_ = r.target;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closing_ || !held_.count(r.path); });
    if (auto it = redirects_.find(r.path); it != redirects_.end()) {
      w.setStatus(302);
      w.setHeader("Location", it->second);
      return;
    }
    if (auto it = files_.find(r.path); it != files_.end()) {
      File f = it->second;
      lock.unlock();
      w.setStatus(f.status);
      w.write(f.body);
      return;
    }
    auto it = archives_.find(r.path);
    if (it == archives_.end()) {
      lock.unlock();
      w.text(404, "404 page not found");
      return;
    }
    Archive a = it->second;
    lock.unlock();
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    switch (a.mode) {
      case Mode::Whole:
        w.write(a.bytes);
        return;
      case Mode::Truncate:
        w.startStream(a.bytes.size());
        w.writeStream(std::string_view(a.bytes).substr(0, static_cast<size_t>(a.param)));
        w.abortStream();  // the connection is closed short of the announced length
        return;
      case Mode::StallBody:
        w.startStream(a.bytes.size());
        w.writeStream(std::string_view(a.bytes).substr(0, static_cast<size_t>(a.param)));
        idle(r, cap);
        return;
      case Mode::StallHead:
        idle(r, cap);
        return;
      case Mode::Trickle:
        w.startStream(a.bytes.size());
        for (char c : a.bytes) {
          if (!w.writeStream(std::string_view(&c, 1))) return;
          idle(r, std::chrono::steady_clock::now() + std::chrono::milliseconds(a.param));
          if (r.ctx.done() || std::chrono::steady_clock::now() > cap) return;
        }
        return;
    }
  }
};

}  // namespace quorvel::update::testing
