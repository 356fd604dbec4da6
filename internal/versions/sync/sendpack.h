// Pushing over smart HTTP and SSH with our own receive-pack client.
//
// The git library's push builds every pack with a delta search and
// compresses every object again, even when the library's packs hold the
// very objects whole. This client sends the commands and a pack it builds
// itself on the connection the library opened and listed: the objects the
// server lacks (the history from the pushed heads down to what the
// server's heads hold), the library's packs that hold nothing else copied
// as they are, the other objects compressed on every core and never
// searched for deltas. Each command carries the value the listing showed,
// so the server refuses a ref that moved since. The request goes out while
// the pack is being written, a piece at a time: a large file is never held
// whole. Whether the library's push is left to do it is decided before
// anything is sent.
#pragma once

#include <git2.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "internal/versions/store/repo.h"
#include "internal/versions/sync/folderpush.h"

namespace quorvel::versions {

// What the server answered: "ref: reason" for each ref it refused.
struct ReceivePackReport {
  std::vector<std::string> rejected;
};

// Sends `updates` (each with where the listing showed the ref) to the
// server of `remote`, connected for push over http(s) or ssh and listed; the
// server's heads as listed are `serverHeads`. Nothing (no failure, nothing
// sent) when the server or the history has a shape left to the git
// library: not our network transports, no report-status, another protocol
// version, a history this walk does not follow.
std::optional<Result<ReceivePackReport>> sendPack(GitRepo& repo, const git_remote* remote,
                                                  const std::vector<FolderRefUpdate>& updates,
                                                  const std::vector<Hash>& serverHeads);

// --- the protocol's pieces, for the tests ------------------------------------------

// The capabilities of a receive-pack listing (the first ref line's, after
// the service line); none when it cannot be read or speaks another
// protocol version.
std::optional<std::vector<std::string>> receivePackCapabilities(const std::string& listing);
// A report-status answer: the refused refs; a failure when the server
// could not unpack, or a command has no status.
Result<ReceivePackReport> readReportStatus(const std::string& answer, const std::vector<std::string>& refs);

}  // namespace quorvel::versions
