#include "internal/versions/sync/sendpack.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "internal/versions/store/packwrite.h"
#include "internal/versions/sync/folderobjects.h"
#include "internal/versions/sync/transport.h"

namespace quorvel::versions {

namespace {

// The pkt-lines of `data` from `pos`: the payload of the next one (an empty
// one for a flush), or none at the end or on a broken length.
std::optional<std::string> nextPkt(const std::string& data, size_t& pos, bool& flush) {
  flush = false;
  if (pos + 4 > data.size()) return std::nullopt;
  unsigned len = 0;
  for (size_t i = 0; i < 4; ++i) {
    char c = data[pos + i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return std::nullopt;
    len = len * 16 + unsigned(v);
  }
  if (len == 0) {
    pos += 4;
    flush = true;
    return std::string();
  }
  if (len < 4 || pos + len > data.size()) return std::nullopt;
  std::string payload = data.substr(pos + 4, len - 4);
  pos += len;
  if (!payload.empty() && payload.back() == '\n') payload.pop_back();
  return payload;
}

void appendPkt(std::string& out, const std::string& payload) {
  static const char* hex = "0123456789abcdef";
  size_t len = payload.size() + 4;
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(len >> shift) & 0xf]);
  out += payload;
}

}  // namespace

std::optional<std::vector<std::string>> receivePackCapabilities(const std::string& listing) {
  size_t pos = 0;
  bool flush = false;
  for (;;) {
    auto line = nextPkt(listing, pos, flush);
    if (!line) return std::nullopt;
    if (flush || line->starts_with("# service=") || *line == "version 1") continue;
    if (line->starts_with("version ")) return std::nullopt;
    auto nul = line->find('\0');
    if (nul == std::string::npos) return std::nullopt;
    std::vector<std::string> caps;
    std::string rest = line->substr(nul + 1);
    for (size_t at = 0; at <= rest.size();) {
      size_t sp = rest.find(' ', at);
      if (sp == std::string::npos) sp = rest.size();
      if (sp > at) caps.push_back(rest.substr(at, sp - at));
      at = sp + 1;
    }
    return caps;
  }
}

Result<ReceivePackReport> readReportStatus(const std::string& answer, const std::vector<std::string>& refs) {
  size_t pos = 0;
  bool flush = false;
  auto first = nextPkt(answer, pos, flush);
  if (!first || flush || !first->starts_with("unpack "))
    return fail(Error("the server's answer to the push cannot be read"));
  if (*first != "unpack ok") return fail(Error("the server could not unpack the push: " + first->substr(7)));
  ReceivePackReport report;
  std::map<std::string, bool> answered;
  for (;;) {
    auto line = nextPkt(answer, pos, flush);
    if (!line) return fail(Error("the server's answer to the push broke off"));
    if (flush) break;
    if (line->starts_with("ok ")) {
      answered[line->substr(3)] = true;
    } else if (line->starts_with("ng ")) {
      std::string rest = line->substr(3);
      auto sp = rest.find(' ');
      std::string ref = rest.substr(0, sp);
      answered[ref] = true;
      report.rejected.push_back(ref + ": " + (sp == std::string::npos ? "refused" : rest.substr(sp + 1)));
    }
  }
  for (const auto& r : refs)
    if (!answered.contains(r)) report.rejected.push_back(r + ": the server did not answer for it");
  return report;
}

std::optional<Result<ReceivePackReport>> sendPack(GitRepo& repo, const git_remote* remote,
                                                          const std::vector<FolderRefUpdate>& updates,
                                                          const std::vector<Hash>& serverHeads) {
  auto listing = receivePackListing(remote);
  if (!listing || updates.empty()) return std::nullopt;
  auto caps = receivePackCapabilities(*listing);
  if (!caps) return std::nullopt;
  auto offered = [&](std::string_view c) { return std::find(caps->begin(), caps->end(), c) != caps->end(); };
  if (!offered("report-status")) return std::nullopt;

  auto handle = repo.borrow();
  if (!handle) return std::nullopt;
  std::vector<git_oid> tips, heads, missing;
  for (const auto& u : updates) tips.push_back(toOid(u.target));
  for (const auto& h : serverHeads)
    if (!h.isZero()) heads.push_back(toOid(h));
  if (!objectsServerLacks(handle->get(), tips, heads, missing)) {
    git_error_clear();
    return std::nullopt;
  }
  // The library's packs may hold deltas against other objects of the same
  // pack, written by offset.
  std::vector<WholePack> whole;
  std::vector<git_oid> rest;
  if (!offered("ofs-delta") || !planWholePacks(repo.dir() + "/objects", missing, whole, rest)) {
    whole.clear();
    rest = missing;
  }

  std::string body;
  std::vector<std::string> refs;
  for (const auto& u : updates) {
    std::string cmd = u.expected.hex() + " " + u.target.hex() + " " + u.ref;
    if (refs.empty()) cmd += std::string("\0report-status", 14);
    appendPkt(body, cmd);
    refs.push_back(u.ref);
  }
  body += "0000";

  size_t count = rest.size();
  for (const auto& p : whole) count += p.count;
  PackOut w(&body);
  w.write(packHeader(count).data(), 12);
  for (const auto& p : whole) {
    Mapped m;
    if (auto st = mapFile(p.path, m); !st) return Result<ReceivePackReport>(fail(st.error()));
    if (m.size < 32 || std::memcmp(m.data, "PACK", 4) != 0 || be32(m.data + 8) != p.count)
      return Result<ReceivePackReport>(fail(Error("the pack " + p.path + " is not as its index says")));
    w.write(m.data + 12, m.size - 32);
  }
  std::vector<IdxEntry> entries;
  if (auto st = appendFreshEntries(repo, w, rest, entries); !st) return Result<ReceivePackReport>(fail(st.error()));
  Hash sum = w.sha().finish();
  (void)w.flush();
  body.append(reinterpret_cast<const char*>(sum.bytes.data()), 20);

  auto answer = receivePackExchange(remote, std::move(body));
  if (!answer) return Result<ReceivePackReport>(fail(answer.error()));
  return readReportStatus(*answer, refs);
}

}  // namespace quorvel::versions
