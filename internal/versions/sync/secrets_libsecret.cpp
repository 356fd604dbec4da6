// The Secret Service back end. libsecret's calls block on D-Bus (and on an
// unlock prompt, which can wait for a person indefinitely), so each call
// runs on the store's own worker thread and the caller waits a bounded time.
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "internal/platform/ondemand.h"
#include "internal/versions/errors.h"
#include "internal/versions/sync/secrets.h"

namespace quorvel::versions {

namespace {

const SecretSchema* schema() {
  // Items are matched by their attributes alone, so entries made by other
  // tools for the same service and account are found too.
  static const SecretSchema s = {
      "org.quorvel.editor.Password",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

Error gerror(GError* e, const char* what) {
  std::string text = std::string(what) + ": " + (e && e->message ? e->message : "unknown failure");
  if (e) g_error_free(e);
  return Error(kKeyringUnavailable).rewrap(std::string(kKeyringUnavailable.text) + ": " + text);
}

// One thread that runs the jobs in order. It lives as long as a store or a
// job refers to it; a job given up by its caller still runs to its end.
class Worker : public std::enable_shared_from_this<Worker> {
 public:
  static std::shared_ptr<Worker> start() {
    auto w = std::shared_ptr<Worker>(new Worker);
    std::thread([w] { w->loop(); }).detach();
    return w;
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
  }

 private:
  Worker() = default;
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
};

// A keyring daemon that restarted leaves libsecret's shared connection with
// a session that no longer exists: such a failure is tried once more on a
// fresh connection.
template <class T>
Result<T> withReconnect(const std::function<Result<T>(GCancellable*)>& fn, GCancellable* c) {
  auto r = fn(c);
  if (r || !is(r.error(), kKeyringUnavailable) || g_cancellable_is_cancelled(c)) return r;
  secret_service_disconnect();
  return fn(c);
}

template <class T>
Result<T> runBounded(Worker& w, std::chrono::milliseconds timeout, const char* what,
                     std::function<Result<T>(GCancellable*)> fn) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  GCancellable* cancel = g_cancellable_new();
  g_object_ref(cancel);
  w.post([promise, fn = std::move(fn), cancel] {
    promise->set_value(withReconnect<T>(fn, cancel));
    g_object_unref(cancel);
  });
  if (future.wait_for(timeout) != std::future_status::ready) {
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    return fail(Error(kKeyringUnavailable)
                    .rewrap(std::string(kKeyringUnavailable.text) + ": " + what + " did not finish in " +
                            std::to_string(timeout.count() / 1000) + " s"));
  }
  g_object_unref(cancel);
  return future.get();
}

class LibsecretStore : public CredentialStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds timeout) : timeout_(timeout), worker_(Worker::start()) {}
  ~LibsecretStore() override { worker_->stop(); }

  Result<std::string> lookup(const std::string& service, const std::string& account) override {
    return runBounded<std::string>(*worker_, timeout_, "reading a password", [=](GCancellable* c) -> Result<std::string> {
      GError* err = nullptr;
      gchar* pw = secret_password_lookup_sync(schema(), c, &err, "service", service.c_str(), "account",
                                              account.c_str(), nullptr);
      if (err) return fail(gerror(err, "lookup"));
      if (!pw) return fail(Error(kSecretNotFound));
      std::string out = pw;
      secret_password_free(pw);
      return out;
    });
  }

  Result<bool> has(const std::string& service, const std::string& account) override {
    return runBounded<bool>(*worker_, timeout_, "looking for a password", [=](GCancellable* c) -> Result<bool> {
      GError* err = nullptr;
      SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, c, &err);
      if (err) return fail(gerror(err, "connect"));
      GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
      g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
      g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
      // Neither unlocking nor loading the secret: a locked item is found
      // without a prompt.
      GList* items = secret_service_search_sync(svc, schema(), attrs, SECRET_SEARCH_ALL, c, &err);
      g_hash_table_unref(attrs);
      g_object_unref(svc);
      if (err) return fail(gerror(err, "search"));
      bool found = items != nullptr;
      g_list_free_full(items, g_object_unref);
      return found;
    });
  }

  Status store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override {
    auto r = runBounded<bool>(*worker_, timeout_, "storing a password", [=](GCancellable* c) -> Result<bool> {
      GError* err = nullptr;
      gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), c,
                                               &err, "service", service.c_str(), "account", account.c_str(), nullptr);
      if (err) return fail(gerror(err, "store"));
      if (!ok) return fail(Error(kKeyringUnavailable));
      return true;
    });
    if (!r) return fail(r.error());
    return {};
  }

  Status erase(const std::string& service, const std::string& account) override {
    auto r = runBounded<bool>(*worker_, timeout_, "removing a password", [=](GCancellable* c) -> Result<bool> {
      GError* err = nullptr;
      gboolean removed = secret_password_clear_sync(schema(), c, &err, "service", service.c_str(), "account",
                                                    account.c_str(), nullptr);
      if (err) return fail(gerror(err, "clear"));
      return removed != 0;
    });
    if (!r) return fail(r.error());
    if (!*r) return fail(Error(kSecretNotFound));
    return {};
  }

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace

std::shared_ptr<CredentialStore> newLibsecretStore(std::chrono::milliseconds timeout) {
  return std::make_shared<LibsecretStore>(timeout);
}

bool secretServiceAnswers(std::chrono::milliseconds timeout) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  if (!platform::secretLibrary().available()) return false;
  // Asked on a thread of its own, so that a bus that never answers cannot
  // hold the caller; the name must have an owner already (asking the
  // service itself could start one through bus activation).
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  std::thread([done] {
    GError* err = nullptr;
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!conn) {
      if (err) g_error_free(err);
      done->set_value(false);
      return;
    }
    GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.secrets"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    bool owned = false;
    if (reply) {
      gboolean b = FALSE;
      g_variant_get(reply, "(b)", &b);
      owned = b != 0;
      g_variant_unref(reply);
    }
    if (err) g_error_free(err);
    g_object_unref(conn);
    done->set_value(owned);
  }).detach();
  if (f.wait_for(timeout) != std::future_status::ready) return false;
  return f.get();
}

}  // namespace quorvel::versions
