/*
 * Decides whether a push can go out over a receive-pack connection, then streams it and reads the
 * outcome. The listing yields capabilities, the object walk yields what the server lacks, and the
 * plan splits that into packs copied byte for byte and objects packed afresh. Commands, pack
 * header, entries and checksum are then written to one request in that order, and its answer
 * becomes the report. An empty optional is returned only before the request is opened; later
 * trouble is a failure inside the optional. The same pkt-line reader serves listing and answer.
 */
#include "internal/versions/sync/sendpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // On success pos moves past the packet; on none it stays put. "000bunpack\n" has length 11
  // counting its own four digits, so the payload is the seven bytes "unpack\n", returned without
  // the newline, and pos advances by 11.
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
  // Lengths 1 to 3 cannot even cover the prefix and would wrap len - 4. Length 4 is a valid empty
  // payload, told from a flush only by the flag.
  if (len < 4 || pos + len > data.size()) return std::nullopt;
  std::string payload = data.substr(pos + 4, len - 4);
  pos += len;
  if (!payload.empty() && payload.back() == '\n') payload.pop_back();
  return payload;
}

// The entries of a pack of the library (between its 12-byte header and its
// 20-byte checksum), read a piece at a time.
Status copyPackEntries(const WholePack& p, PackOut& w) {
  // Entries are copied unchanged, which keeps offset deltas valid: they count back from their own
  // entry, and the distance between entries of one pack stays the same wherever the run lands.
  int fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open " + p.path));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError(errno, "stat " + p.path));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string buf(1u << 20, '\0');
  auto readAt = [&](uint64_t at, size_t len) -> Status {
    size_t got = 0;
    // pread may return less than asked, so it repeats until len bytes are in. Zero means the file
    // is shorter than the fstat size, and without that check the loop would never end.
    while (got < len) {
      ssize_t n = ::pread(fd, buf.data() + got, len - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sysError(errno, "read " + p.path));
      if (n == 0) return fail(Error("the pack " + p.path + " ended early"));
      got += static_cast<size_t>(n);
    }
    return {};
  };
  // 32 is the header plus the checksum. A shorter file skips the read, so it gets the mismatch
  // error below rather than "ended early".
  if (size >= 32)
    if (auto r = readAt(0, 12); !r) return r;
  // p.count has already gone into the header sent to the server, so a pack holding another number
  // of entries would make the whole stream wrong.
  if (size < 32 || std::memcmp(buf.data(), "PACK", 4) != 0 ||
      be32(reinterpret_cast<const unsigned char*>(buf.data()) + 8) != p.count)
    return fail(Error("the pack " + p.path + " is not as its index says"));
  for (uint64_t at = 12, end = size - 20; at < end;) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - at));
    if (auto r = readAt(at, len); !r) return r;
    w.write(buf.data(), len);
    at += len;
  }
  return {};
}

void appendPkt(std::string& out, const std::string& payload) {
  // Four hex digits hold at most 65535, prefix included, so a payload must stay within 65531
  // bytes; higher bits would be dropped.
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
    // The service line, the flush after it and a "version 1" line come before the refs. The loop
    // ends because nextPkt gives none once the text runs out.
    if (flush || line->starts_with("# service=") || *line == "version 1") continue;
    if (line->starts_with("version ")) return std::nullopt;
    auto nul = line->find('\0');
    if (nul == std::string::npos) return std::nullopt;
    std::vector<std::string> caps;
    std::string rest = line->substr(nul + 1);
    for (size_t at = 0; at <= rest.size();) {
      size_t sp = rest.find(' ', at);
      if (sp == std::string::npos) sp = rest.size();
      // Skips the empty pieces that leading, doubled or trailing spaces produce.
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
      // A refused ref counts as answered too, otherwise the check after the loop would report it a
      // second time.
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
  // The failed walk may leave the git library's error set; it is cleared because falling back is
  // not a failure.
  if (!objectsServerLacks(handle->get(), tips, heads, missing)) {
    git_error_clear();
    return std::nullopt;
  }
  // The library's packs may hold deltas against other objects of the same
  // pack, written by offset.
  std::vector<WholePack> whole;
  std::vector<git_oid> rest;
  // Without ofs-delta the server may not read copied entries. A failed plan may have filled the
  // lists partly, so both are reset and every missing object is packed afresh.
  if (!offered("ofs-delta") || !planWholePacks(repo.dir() + "/objects", missing, whole, rest)) {
    whole.clear();
    rest = missing;
  }

  // Everything is decided: from here the request goes out as it is
  // written, the pack never held whole.
  auto request = openReceivePack(remote);
  if (!request) return Result<ReceivePackReport>(fail(request.error()));
  auto failed = [](const Error& e) { return std::optional<Result<ReceivePackReport>>(fail(e)); };
  std::string commands;
  std::vector<std::string> refs;
  for (const auto& u : updates) {
    std::string cmd = u.expected.hex() + " " + u.target.hex() + " " + u.ref;
    // The first command alone carries the capabilities, behind a NUL; the explicit 14 keeps that
    // NUL in the string. For "refs/heads/main" the command is 97 + 14 bytes, so its prefix is
    // "0073".
    if (refs.empty()) cmd += std::string("\0report-status", 14);
    appendPkt(commands, cmd);
    refs.push_back(u.ref);
  }
  commands += "0000";
  if (auto st = (*request)->write(commands); !st) return failed(st.error());

  // The header states the number of entries before any is written, so it is added up from the
  // plan: fresh objects plus the count of each copied pack.
  size_t count = rest.size();
  for (const auto& p : whole) count += p.count;
  PackOut w([&](std::string_view piece) { return (*request)->write(piece); });
  w.write(packHeader(count).data(), 12);
  for (const auto& p : whole)
    if (auto st = copyPackEntries(p, w); !st) return failed(st.error());
  std::vector<IdxEntry> entries;
  if (auto st = appendFreshEntries(repo, w, rest, entries); !st) return failed(st.error());
  // The checksum goes straight to the request, not through w, so w must be flushed first or the
  // sum would arrive ahead of pack bytes still held there.
  Hash sum = w.sha().finish();
  if (auto st = w.flush(); !st) return failed(st.error());
  if (auto st = (*request)->write(std::string_view(reinterpret_cast<const char*>(sum.bytes.data()), 20)); !st)
    return failed(st.error());

  auto answer = (*request)->finish();
  if (!answer) return Result<ReceivePackReport>(fail(answer.error()));
  return readReportStatus(*answer, refs);
}

}  // namespace quorvel::versions
