// A book whose branch in the library and whose copy on a server have parted:
// the preview the user looks at before choosing, the token that proves the
// choice still sees the heads the preview showed, and the process-wide
// table that carries the proposed sibling name from the preview to the
// resolution.
//
// The choices (Service::ResolveDivergenceInto): keep both (the server's copy
// is written beside the book under a new name), keep mine (the server's
// branch is replaced by the library's after both heads are kept as backups)
// and take the server's copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

inline constexpr std::string_view kChoiceKeepBoth = "keep-both";
inline constexpr std::string_view kChoiceKeepMine = "keep-mine";
inline constexpr std::string_view kChoiceTakeServer = "take-server";

// The preview of one book on one server.
struct Divergence {
  std::string Path;
  std::string Remote;
  std::string State;       // the sync state (classifyRef)
  std::string LocalHead;   // 40 zeros when the library has no branch
  std::string RemoteHead;  // the tracking ref
  bool RewrittenSameContent = false;
  bool PendingMirror = false;  // a pruned history still waits for this server
  std::string Token;
  std::string SiblingName;  // proposed only for parted books
};
OrderedJson divergenceToJSON(const Divergence& d);

// "<local hex>:<server hex>". Never stored: it only ties a resolution to
// the heads its preview showed.
std::string divergenceToken(const Hash& local, const Hash& server);

// The sibling-name table, shared by every library the process opens and
// never saved. It keeps the newest kSiblingTableLimit tokens, the oldest
// going first; a name is recalled (and forgotten) once.
inline constexpr std::size_t kSiblingTableLimit = 2000;
void rememberSiblingName(const std::string& token, const std::string& sibling);
std::string recallSiblingName(const std::string& token);

}  // namespace quorvel::versions
