#include "internal/httpserver/http.h"

#include <nlohmann/json.hpp>

#include <strings.h>

#include "core/log.h"

namespace quorvel::http {

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> parseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> out;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view part = raw.substr(pos, amp - pos);
    pos = amp + 1;
    if (part.empty()) {
      if (amp == raw.size()) break;
      continue;
    }
    size_t eq = part.find('=');
    auto key = unescape(part.substr(0, eq), true);
    auto val = eq == std::string_view::npos ? std::optional<std::string>("")
                                            : unescape(part.substr(eq + 1), true);
    // Like Go, a pair that does not decode is skipped.
    if (key && val) out[*key].push_back(*val);
    if (amp == raw.size()) break;
  }
  return out;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return true;
  return false;
}

const std::map<std::string, std::vector<std::string>>& Request::queryMap() const {
  if (!parsedQuery_) parsedQuery_ = parseQuery(rawQuery);
  return *parsedQuery_;
}

std::string Request::query(std::string_view name) const {
  const auto& m = queryMap();
  auto it = m.find(std::string(name));
  if (it == m.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Request::hasQuery(std::string_view name) const {
  return queryMap().count(std::string(name)) > 0;
}

void Response::setHeader(std::string name, std::string value) {
  delHeader(name);
  headers_.emplace_back(std::move(name), std::move(value));
}

void Response::addHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

void Response::delHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return sameName(h.first, name); });
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (sameName(k, name)) return v;
  return {};
}

void Response::write(std::string_view bytes) {
  if (started_) {
    writeStream(bytes);
    return;
  }
  body_.append(bytes);
}

void Response::text(int status, std::string_view message) {
  setHeader("Content-Type", "text/plain; charset=utf-8");
  setHeader("X-Content-Type-Options", "nosniff");
  setStatus(status);
  body_.assign(message);
  body_.push_back('\n');
}

namespace {
template <class J>
void writeJson(Response& w, int status, const J& value) {
  std::string text = dumpJSON(value);
  if (text.empty()) {
    log::line("versions api: encode response: invalid JSON value");
    w.text(500, "Internal Server Error");
    return;
  }
  w.setHeader("Content-Type", "application/json");
  w.setStatus(status);
  text.push_back('\n');
  w.write(text);
}
}  // namespace

void Response::json(int status, const Json& value) { writeJson(*this, status, value); }
void Response::json(int status, const OrderedJson& value) { writeJson(*this, status, value); }

bool Response::startStream(std::optional<std::uint64_t> contentLength) {
  if (started_) return !failed_;
  started_ = true;
  if (!sink_->sendHead(status_, headers_, head_ ? std::optional<std::uint64_t>(0) : contentLength)) {
    failed_ = true;
    return false;
  }
  if (!body_.empty()) {
    std::string pending = std::move(body_);
    body_.clear();
    return writeStream(pending);
  }
  return true;
}

bool Response::writeStream(std::string_view bytes) {
  if (!started_ && !startStream()) return false;
  if (failed_) return false;
  if (head_ || bytes.empty()) return true;
  if (!sink_->sendBody(bytes)) failed_ = true;
  return !failed_;
}

bool Response::complete() {
  if (!started_) {
    started_ = true;
    if (head_) {
      // A HEAD answer announces the length of the body it leaves out.
      if (!sink_->sendHead(status_, headers_, body_.size())) return false;
      return sink_->finish();
    }
    return sink_->sendAll(status_, headers_, body_);
  }
  if (failed_) return false;
  return sink_->finish();
}

}  // namespace quorvel::http
