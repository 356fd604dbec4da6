// The local HTTP server's request and reply types. Beast stays inside
// server.cpp; handlers only see these.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"

namespace quorvel::http {

// Percent-decoding of a URL component; `plusIsSpace` for query values.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace);
// Parses "a=1&b=2" into name -> values (in order).
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view raw);

struct Request {
  std::string method;  // as sent, letter case kept
  std::string target;  // the raw request target
  std::string path;    // decoded path
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer
  Context ctx = Context::background();

  // The first value of a header (names compared without letter case), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The first value of a query parameter, decoded, or "".
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;

 private:
  mutable std::optional<std::map<std::string, std::vector<std::string>>> parsedQuery_;
  const std::map<std::string, std::vector<std::string>>& queryMap() const;
};

// Where a reply's bytes go; implemented by the server (and by tests).
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Sends status and headers; `contentLength` empty means chunked.
  virtual bool sendHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::optional<std::uint64_t> contentLength) = 0;
  virtual bool sendBody(std::string_view bytes) = 0;
  virtual bool finish() = 0;
  // A whole reply with a known length; the server sends it in one write.
  virtual bool sendAll(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body) {
    if (!sendHead(status, headers, body.size())) return false;
    if (!body.empty() && !sendBody(body)) return false;
    return finish();
  }
};

class Response {
 public:
  Response(ReplySink* sink, bool headRequest) : sink_(sink), head_(headRequest) {}

  void setStatus(int status) {
    if (!started_) status_ = status;
  }
  int status() const { return status_; }
  void setHeader(std::string name, std::string value);
  void addHeader(std::string name, std::string value);
  void delHeader(std::string_view name);
  std::string header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // Buffers body bytes (sent when the handler returns).
  void write(std::string_view bytes);
  const std::string& buffered() const { return body_; }

  // Plain-text failure: status, text/plain, nosniff, the message and "\n".
  void text(int status, std::string_view message);
  // JSON reply: Content-Type application/json, the text and "\n". A value that
  // cannot be encoded answers 500 instead of an empty 200.
  void json(int status, const Json& value);
  void json(int status, const OrderedJson& value);

  // Streaming: sends the head at once (chunked when no length is given), then
  // each writeStream call goes straight to the client. False when the client
  // has gone.
  bool startStream(std::optional<std::uint64_t> contentLength = std::nullopt);
  bool writeStream(std::string_view bytes);
  bool streaming() const { return started_; }
  // Gives up a started stream that cannot be finished (a file failed while
  // being sent): the server closes the connection instead of ending the
  // reply, so the client sees a short body rather than a complete-looking one.
  void abortStream() {
    if (started_) failed_ = true;
  }

  // Called by the server once the handler returned.
  bool complete();

 private:
  ReplySink* sink_;
  bool head_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool started_ = false;
  bool failed_ = false;
};

using Handler = std::function<void(Request&, Response&)>;

}  // namespace quorvel::http
