/*
 * Starts a Chromium-family browser as a child process and speaks the DevTools protocol to it over
 * a WebSocket. The start runs in a fixed order: spawn, read the address from the browser's error
 * output, connect, handshake, find a page target, attach a session, and then hand the socket to an
 * I/O thread. From there a caller's request is registered under a mutex, queued to the I/O thread
 * and waited for, while the read loop matches replies to requests by id. A second thread waits for
 * the process to end, so that signals and reaping stay in step.
 */
#include "internal/lorca/chrome.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/log.h"

// Passed to execve, so the browser inherits the program's environment.
extern char** environ;

namespace quorvel::lorca {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// How long the browser may take to print its DevTools address and to accept
// the attachment. Without a limit a browser that hangs at start would keep
// the program from falling back to the default browser.
constexpr auto kStartLimit = std::chrono::seconds(30);

// Gives nullptr for a null input, a non-object or an absent key, so lookups can be nested without
// a check at each level. The pointer refers into the caller's Json and lives no longer than that.
const Json* chromeField(const Json* j, const char* key) {
  if (!j || !j->is_object()) return nullptr;
  auto it = j->find(key);
  return it == j->end() ? nullptr : &*it;
}

// A missing field and one of another type both read as "", which lets callers compare directly.
std::string chromeText(const Json* j) {
  return j && j->is_string() ? j->get<std::string>() : std::string();
}

// The reply value of one answered request, by the protocol's conventions:
// an error, a thrown exception, an evaluated Error object, an evaluated
// value, or the whole result.
Result<Json> chromeReplyValue(const Json& inner) {
  // The order of the checks matters: failures are looked for before values, because a reply
  // describing an exception can carry a result as well.
  if (auto msg = chromeText(chromeField(chromeField(&inner, "error"), "message")); !msg.empty())
    return fail(Error(msg));
  const Json* result = chromeField(&inner, "result");
  if (const Json* thrown =
          chromeField(chromeField(chromeField(result, "exceptionDetails"), "exception"), "value"))
    return fail(Error(dumpJSON(*thrown)));
  const Json* evaluated = chromeField(result, "result");
  const std::string type = chromeText(chromeField(evaluated, "type"));
  if (type == "object" && chromeText(chromeField(evaluated, "subtype")) == "error")
    return fail(Error(chromeText(chromeField(evaluated, "description"))));
  // An inner "type" marks an evaluated value. {"result":{"result":{"type":"number","value":3}}}
  // gives 3, and {"type":"undefined"} without a value gives a null Json.
  if (!type.empty()) {
    const Json* value = chromeField(evaluated, "value");
    return value ? *value : Json();
  }
  // Replies of other methods have no inner type and come back whole: {"result":{"windowId":7}}
  // gives {"windowId":7}, from which newChromeWithArgs reads the window.
  return result ? *result : Json();
}

struct ChromeWsAddress {
  std::string host, port, target;
};

Result<ChromeWsAddress> parseWsAddress(const std::string& address) {
  constexpr std::string_view scheme = "ws://";
  if (!address.starts_with(scheme)) return fail(Error("bad DevTools address " + quote(address)));
  std::string rest = address.substr(scheme.size());
  auto slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  ChromeWsAddress out;
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // Searched from the right because an IPv6 host has colons of its own: "[::1]:9222" splits into
  // "[::1]" and "9222".
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon + 1 == hostPort.size())
    return fail(Error("bad DevTools address " + quote(address)));
  out.host = hostPort.substr(0, colon);
  out.port = hostPort.substr(colon + 1);
  // The resolver wants the bare address, so "[::1]" becomes "::1".
  if (out.host.size() > 1 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

}  // namespace

// State shared by three kinds of thread: callers, the waiter that follows the process, and
// ioThread, which owns the socket once the read loop has started. procMu covers the process side
// and mu the request side; no code here holds both at once.
struct Chrome::Impl {
  // The browser process.
  pid_t pid = -1;
  // Held across both the test of `reaped` and the signal, so the process cannot be reaped between
  // the two.
  std::mutex procMu;
  bool reaped = false;  // the process has ended; its id must not be signalled any more
  std::promise<void> exitedPromise;
  // Shared, so that several holders of exited() can wait for the same end.
  std::shared_future<void> exitedFuture = exitedPromise.get_future().share();
  std::thread waiter;

  // The DevTools connection; after the start it is only touched on ioThread.
  asio::io_context ioc;
  // Empty until connect() has resolved the address; closeConnection() treats empty as nothing to
  // close.
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  // Keeps ioc.run() from returning while no operation is outstanding. closeConnection() relies on
  // this: it waits for a handler that ioThread has to run.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;
  beast::flat_buffer readBuf;
  // The front element is the message being written and must stay in place until its write
  // completes. A deque keeps references to it valid while more messages are appended.
  std::deque<std::string> outbox;

  // Ids 0 and 1 are used by findTarget() and startSession(). send() increments first, so its first
  // request has id 3.
  std::atomic<int32_t> id{2};
  std::string target, session;
  // Stays 0 for a headless browser or when the reply holds no integer windowId.
  int window = 0;

  std::mutex mu;  // guards pending and ended
  // Requests awaiting a reply, by id. Whoever takes an entry out under mu fulfils its promise, so
  // no promise is set twice.
  std::map<int64_t, std::promise<Result<Json>>> pending;
  bool ended = false;  // the read loop has stopped: no reply will come any more

  // The order counts: kill() may post the socket's close to ioThread and wait for it, so the work
  // guard and the context must still be running then. The threads use this object's members and
  // are joined before those go away.
  ~Impl() {
    (void)kill();
    if (waiter.joinable()) {
      exitedFuture.wait();
      waiter.join();
    }
    work.reset();
    ioc.stop();
    if (ioThread.joinable()) ioThread.join();
  }

  // --- the process -------------------------------------------------------

  // Starts the browser with its error output on a pipe; returns the pipe.
  Result<int> spawn(const std::string& exe, const std::vector<std::string>& args) {
    if (exe.empty()) return fail(Error("no Chrome, Chromium or Edge browser found"));
    // Built before the fork because the child may not allocate memory. The list is complete before
    // pointers into it are taken, since growing it could move the strings.
    std::vector<std::string> argvText;
    argvText.push_back(exe);
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    // errPipe carries the browser's error output. execPipe reports a failed exec: its write end
    // closes by itself on a successful exec, so the parent reads end of file, whereas a failure
    // sends errno through it. The parent closes its own copy of the write end first, or that end
    // of file would never come.
    int errPipe[2], execPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) < 0) return fail(sysError(errno, "pipe"));
    if (::pipe2(execPipe, O_CLOEXEC) < 0) {
      int e = errno;
      ::close(errPipe[0]);
      ::close(errPipe[1]);
      return fail(sysError(e, "pipe"));
    }
    pid_t child = ::fork();
    if (child < 0) {
      int e = errno;
      for (int fd : {errPipe[0], errPipe[1], execPipe[0], execPipe[1]}) ::close(fd);
      return fail(sysError(e, "fork"));
    }
    if (child == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::setpgid(0, 0);
      // The signal mask survives exec, so signals blocked in the calling thread would stay blocked
      // in the browser.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      // Input and output go to /dev/null and error output to the pipe. The copies made by dup2 do
      // not inherit close-on-exec, so descriptors 0 to 2 survive the exec.
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(errPipe[1], 2);
      // None of the program's sockets or files may live on in the browser.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(argv[0], argv.data(), environ);
      int e = errno;
      (void)!::write(execPipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::setpgid(child, child);  // also here, so the group exists before anyone signals it
    // Set before the waiter thread is created, as that thread reads it.
    pid = child;
    ::close(errPipe[1]);
    ::close(execPipe[1]);
    // Started before the outcome of the exec is known, so a child that fails to exec is reaped
    // too.
    waiter = std::thread([this] { waitForExit(); });
    int execErr = 0;
    ssize_t n;
    while ((n = ::read(execPipe[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
    }
    ::close(execPipe[0]);
    // A whole int means that exec failed and this is its errno; a successful exec leaves n at 0.
    if (n == static_cast<ssize_t>(sizeof execErr)) {
      ::close(errPipe[0]);
      return fail(sysError(execErr, "start " + exe));
    }
    // The caller now owns the read end and has to close it.
    return errPipe[0];
  }

  void waitForExit() {
    siginfo_t info{};
    // Wait without reaping first: until the zombie is reaped its id cannot be
    // reused, so kill() never signals a stranger.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      // Once this block is left, kill() sees `reaped` and sends nothing, so the waitpid below may
      // free the id.
      std::lock_guard lock(procMu);
      reaped = true;
      // Helpers the browser left behind go with it (they would hold the
      // profile folder and the error pipe open).
      ::kill(-pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Set after the reaping, so whoever waits on exited() finds the process gone.
    exitedPromise.set_value();
  }

  // Closes the connection, then signals the whole process group (negative pid), which takes in the
  // browser's helper processes. It does not wait for the end; exitedFuture tells that. It may run
  // on ioThread, as it does when the page target is destroyed.
  Status kill() {
    if (auto st = closeConnection(); !st) return st;
    std::lock_guard lock(procMu);
    if (pid > 0 && !reaped) ::kill(-pid, SIGKILL);
    return {};
  }

  // --- the connection ------------------------------------------------------

  Status closeConnection() {
    if (!ws) return {};
    auto closeNow = [this] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(*ws).socket();
      if (sock.is_open()) sock.close(ec);
      return ec;
    };
    beast::error_code ec;
    // While ioThread runs, the socket may be closed on that thread alone, so the close is posted
    // and waited for. A caller already on ioThread would wait for itself for ever, hence the
    // direct call, which also serves before the thread exists.
    if (ioThread.joinable() && !ioc.get_executor().running_in_this_thread()) {
      std::promise<beast::error_code> done;
      auto result = done.get_future();
      // Capturing locals by reference is sound because result.get() keeps this frame alive until
      // the handler has set the value.
      asio::post(ioc, [&] { done.set_value(closeNow()); });
      ec = result.get();
    } else {
      ec = closeNow();
    }
    if (ec) return fail(Error("close DevTools connection: " + ec.message()));
    return {};
  }

  // Makes the TCP connection only; the WebSocket upgrade is left to handshake(), so that the
  // caller can put a watchdog on the socket in between.
  Status connect(const std::string& address) {
    auto where = parseWsAddress(address);
    if (!where) return fail(where.error());
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto endpoints = resolver.resolve(where->host, where->port, ec);
    if (ec) return fail(Error("DevTools address " + address + ": " + ec.message()));
    ws.emplace(ioc);
    beast::get_lowest_layer(*ws).connect(endpoints, ec);
    if (ec) return fail(Error("connect to DevTools " + address + ": " + ec.message()));
    return {};
  }

  Status handshake(const std::string& address) {
    auto where = parseWsAddress(address);
    if (!where) return fail(where.error());
    beast::error_code ec;
    // Adds the Origin header to the upgrade request.
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::origin, kOrigin);
    }));
    // 64 << 20 is 67,108,864 bytes (64 MiB); a larger incoming message makes the read fail.
    ws->read_message_max(64 << 20);
    ws->handshake(where->host + ":" + where->port, where->target, ec);
    if (ec) return fail(Error("DevTools handshake with " + address + ": " + ec.message()));
    return {};
  }

  // Blocking write for the start phase. After startReadLoop() writes must go through queueWrite(),
  // which keeps them on ioThread and one at a time.
  Status writeNow(const Json& msg) {
    beast::error_code ec;
    ws->text(true);
    ws->write(asio::buffer(dumpJSON(msg)), ec);
    if (ec) return fail(Error("DevTools write: " + ec.message()));
    return {};
  }

  Result<Json> readNow() {
    beast::error_code ec;
    // A read appends to the buffer, so the previous message has to be dropped first.
    readBuf.clear();
    ws->read(readBuf, ec);
    if (ec) return fail(Error("DevTools read: " + ec.message()));
    auto msg = parseJSON(beast::buffers_to_string(readBuf.data()));
    if (!msg) return fail(wrap(msg.error(), "DevTools message"));
    return std::move(*msg);
  }

  // Turns on target discovery and reads the resulting events until one announces a page; the first
  // page wins. The reply to request 0 has no method and is skipped like other messages. The loop
  // has no limit of its own and depends on the watchdog to break a blocked read.
  Status findTarget() {
    if (auto st = writeNow({{"id", 0},
                            {"method", "Target.setDiscoverTargets"},
                            {"params", {{"discover", true}}}});
        !st)
      return st;
    for (;;) {
      auto msg = readNow();
      if (!msg) return fail(msg.error());
      if (chromeText(chromeField(&*msg, "method")) != "Target.targetCreated") continue;
      const Json* info = chromeField(chromeField(&*msg, "params"), "targetInfo");
      const Json* type = chromeField(info, "type");
      const Json* targetId = chromeField(info, "targetId");
      if (!info || !info->is_object() || (type && !type->is_string()) ||
          (targetId && !targetId->is_string()))
        return fail(Error("Target.targetCreated: undecodable params " +
                          dumpJSON(*chromeField(&*msg, "params"))));
      // An absent type reads as "", so such a target is passed over like a worker or another kind.
      if (chromeText(type) == "page") {
        target = chromeText(targetId);
        return {};
      }
    }
  }

  // Attaches to the page found by findTarget() and keeps the session id, which send() puts into
  // requests and handleMessage() compares with incoming messages.
  Status startSession() {
    if (auto st = writeNow({{"id", 1},
                            {"method", "Target.attachToTarget"},
                            {"params", {{"targetId", target}}}});
        !st)
      return st;
    for (;;) {
      auto msg = readNow();
      if (!msg) return fail(msg.error());
      const Json* id = chromeField(&*msg, "id");
      // Discovery is still on, so target events can arrive ahead of the reply to request 1.
      if (!id || !id->is_number_integer() || id->get<int64_t>() != 1) continue;
      if (const Json* err = chromeField(&*msg, "error"))
        return fail(Error("Target error: " + dumpJSON(*err)));
      session = chromeText(chromeField(chromeField(&*msg, "result"), "sessionId"));
      return {};
    }
  }

  // --- the read loop (on ioThread) ----------------------------------------

  void startReadLoop() {
    // The guard and the first read are in place before the thread starts, so ioc.run() has work
    // from the beginning.
    work.emplace(ioc.get_executor());
    asio::post(ioc, [this] { readNext(); });
    ioThread = std::thread([this] { ioc.run(); });
  }

  // Keeps one read outstanding: the next starts after the current message has been handled. The
  // handler copies the text out of readBuf, which the next call clears. A read error, including
  // one caused by closing the socket, ends the loop.
  void readNext() {
    readBuf.clear();
    ws->async_read(readBuf, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        endLoop();
        return;
      }
      if (handleMessage(beast::buffers_to_string(readBuf.data()))) readNext();
    });
  }

  // Returns false when the loop must stop.
  bool handleMessage(const std::string& text) {
    auto parsed = parseJSON(text);
    // An undecodable message is skipped without ending the connection.
    if (!parsed || !parsed->is_object()) return true;
    const Json& msg = *parsed;
    const std::string method = chromeText(chromeField(&msg, "method"));
    const Json* params = chromeField(&msg, "params");
    // Page traffic comes wrapped: the real reply or event is JSON text inside params.message.
    // Messages of other sessions do not match and are ignored.
    if (method == "Target.receivedMessageFromTarget" &&
        chromeText(chromeField(params, "sessionId")) == session) {
      const std::string innerText = chromeText(chromeField(params, "message"));
      // Text that fails to parse becomes an empty object, which has neither id nor method and is
      // therefore dropped.
      Json inner = parseJSON(innerText).value_or(Json::object());
      const Json* id = chromeField(&inner, "id");
      if (!id) {
        const std::string event = chromeText(chromeField(&inner, "method"));
        // Console calls are dropped again by the log's own filter; thrown
        // exceptions stay in the log.
        if (event == "Runtime.consoleAPICalled" || event == "Runtime.exceptionThrown")
          log::line(innerText);
        return true;
      }
      if (!id->is_number_integer()) return true;
      // The promise is moved out under the lock and fulfilled after it is released, so the woken
      // caller does not run into a held mutex.
      std::optional<std::promise<Result<Json>>> waiting;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(id->get<int64_t>());
        if (it == pending.end()) return true;
        waiting.emplace(std::move(it->second));
        pending.erase(it);
      }
      waiting->set_value(chromeReplyValue(inner));
      return true;
    }
    // endLoop() comes first, so waiting requests fail before the browser is killed. Returning
    // false keeps readNext() from starting another read on the closed socket.
    if (method == "Target.targetDestroyed" && chromeText(chromeField(params, "targetId")) == target) {
      endLoop();
      (void)kill();
      return false;
    }
    return true;
  }

  // No reply will arrive after this: every waiting request fails now and
  // later ones fail at once instead of waiting for ever.
  void endLoop() {
    std::map<int64_t, std::promise<Result<Json>>> failing;
    {
      // Setting `ended` and taking the requests happen under one lock: a concurrent send() is
      // either among those failed here or sees `ended` and gives up.
      std::lock_guard lock(mu);
      ended = true;
      failing.swap(pending);
    }
    for (auto& [id, p] : failing) p.set_value(fail(Error("DevTools connection closed")));
  }

  // May be called from different threads; the outbox itself is touched only in handlers on
  // ioThread.
  void queueWrite(std::string text) {
    asio::post(ioc, [this, text = std::move(text)]() mutable {
      outbox.push_back(std::move(text));
      // A size of 1 means no write was under way. With A in flight, B and C just queue up, and the
      // completion of A starts B. The stream permits one asynchronous write at a time.
      if (outbox.size() == 1) writeNext();
    });
  }

  void writeNext() {
    ws->text(true);
    ws->async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      // Popped only now, because the write was reading from this string.
      outbox.pop_front();
      if (ec) {
        // A broken connection: closing it ends the read loop, which fails
        // the requests still waiting.
        outbox.clear();
        beast::error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
        return;
      }
      if (!outbox.empty()) writeNext();
    });
  }

  // Registers the request, queues it and blocks until handleMessage() or endLoop() settles it. It
  // must not be called on ioThread, which has to deliver the reply.
  Result<Json> send(const std::string& method, const Json& params) {
    const int32_t requestId = ++id;
    Json inner = {{"id", requestId},
                  {"method", method},
                  {"params", params.is_null() ? Json::object() : params}};
    std::future<Result<Json>> reply;
    {
      std::lock_guard lock(mu);
      // Checked under the same lock as the registration, so no request is added after endLoop()
      // has failed the others.
      if (ended || !ioThread.joinable()) return fail(Error("DevTools connection closed"));
      reply = pending[requestId].get_future();
    }
    // The envelope and the inner message share one id; handleMessage() looks up the inner one.
    Json outer = {{"id", requestId},
                  {"method", "Target.sendMessageToTarget"},
                  {"params", {{"message", dumpJSON(inner)}, {"sessionId", session}}}};
    queueWrite(dumpJSON(outer));
    return reply.get();
  }
};

namespace {

// Reads the browser's error output up to the line that gives the DevTools
// address. Returns the address, or a failure naming the last line seen.
Result<std::string> readUntilMatch(int fd) {
  constexpr std::string_view prefix = "DevTools listening on ws://";
  // One deadline for the whole wait, so a browser that keeps printing other lines does not extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string buf, lastLine;
  char chunk[4096];
  for (;;) {
    size_t nl;
    // Works on complete lines; a partial one stays in buf until the next read supplies its end.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with(prefix)) return line.substr(prefix.size() - 5);
      if (!line.empty()) lastLine = line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return fail(Error("the browser printed no DevTools address within " +
                        std::to_string(kStartLimit.count()) + " seconds"));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A timeout goes back to the deadline check above, which reports the failure.
    if (r == 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = "the browser ended before printing its DevTools address";
      // The browser's last words often say why it failed to start, so they are put into the error.
      if (!lastLine.empty()) why += ": " + lastLine;
      return fail(n < 0 ? sysError(errno, "read browser output") : Error(why));
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Throws the browser's remaining error output away so it never blocks on a
// full pipe; the pipe closes when the last browser process has ended.
void drainInBackground(int fd) {
  // Detached and holding nothing but the descriptor, so the thread may outlive the Chrome object.
  // It owns the descriptor and closes it at the end.
  std::thread([fd] {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    ::close(fd);
  }).detach();
}

// Breaks a blocking read on the DevTools socket once the start has taken too
// long.
class ChromeStartWatchdog {
 public:
  explicit ChromeStartWatchdog(int fd)
      : thread_([this, fd] {
          std::unique_lock lock(mu_);
          // The predicate covers a stop set before the wait begins. Shutting the socket down wakes
          // a blocked read, while the descriptor still belongs to the stream, which closes it
          // later.
          if (!cv_.wait_for(lock, kStartLimit, [this] { return stop_; })) ::shutdown(fd, SHUT_RDWR);
        }) {}
  // Wakes and joins the thread, so after destruction the watchdog can no longer touch the socket.
  ~ChromeStartWatchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Declared last, so the mutex, condition variable and flag exist before the thread starts to use
  // them.
  std::thread thread_;
};

}  // namespace

Chrome::Chrome(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because Impl must be a complete type for its destructor to run.
Chrome::~Chrome() = default;

Result<Json> Chrome::send(const std::string& method, const Json& params) {
  return impl_->send(method, params);
}
Status Chrome::kill() { return impl_->kill(); }
std::shared_future<void> Chrome::exited() const { return impl_->exitedFuture; }
pid_t Chrome::pid() const { return impl_->pid; }
const std::string& Chrome::target() const { return impl_->target; }
const std::string& Chrome::session() const { return impl_->session; }
int Chrome::window() const { return impl_->window; }

Result<std::unique_ptr<Chrome>> newChromeWithArgs(const std::string& exe,
                                                  const std::vector<std::string>& args) {
  // On every early return the Impl's destructor kills and reaps the browser.
  auto impl = std::make_unique<Chrome::Impl>();
  // Kept because `impl` is moved into the Chrome below, while the window is filled in afterwards.
  Chrome::Impl* state = impl.get();
  auto errFd = impl->spawn(exe, args);
  if (!errFd) return fail(errFd.error());
  auto address = readUntilMatch(*errFd);
  if (!address) {
    ::close(*errFd);
    return fail(address.error());
  }
  drainInBackground(*errFd);
  {
    if (auto st = impl->connect(*address); !st) return fail(st.error());
    // Needs the connected socket's descriptor. The enclosing block ends the watchdog before the
    // read loop starts, so it cannot cut a connection in normal use. On an early return it is
    // destroyed before impl and so never outlives the socket.
    ChromeStartWatchdog watchdog(beast::get_lowest_layer(*impl->ws).socket().native_handle());
    if (auto st = impl->handshake(*address); !st) return fail(st.error());
    if (auto st = impl->findTarget(); !st) return fail(st.error());
    if (auto st = impl->startSession(); !st) return fail(st.error());
  }
  impl->startReadLoop();
  auto chrome = std::make_unique<Chrome>(std::move(impl));
  // These go through send(), which requires the read loop to be running; each call waits for its
  // reply before the next is sent.
  for (const char* domain : {"Page.enable", "Network.enable", "Runtime.enable", "Security.enable",
                             "Performance.enable", "Log.enable"}) {
    if (auto r = chrome->send(domain, Json::object()); !r) return fail(r.error());
  }
  if (auto r = chrome->send("Target.setAutoAttach",
                            {{"autoAttach", true}, {"waitForDebuggerOnStart", false}});
      !r)
    return fail(r.error());
  bool headless = false;
  for (const auto& a : args) headless = headless || a == "--headless";
  // The window id is asked for only when no argument is exactly "--headless".
  if (!headless) {
    auto r = chrome->send("Browser.getWindowForTarget", {{"targetId", chrome->target()}});
    if (!r) return fail(r.error());
    const Json* windowId = chromeField(&*r, "windowId");
    if (windowId && windowId->is_number_integer()) state->window = windowId->get<int>();
  }
  return chrome;
}

}  // namespace quorvel::lorca
