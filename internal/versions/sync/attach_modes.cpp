// The two attach modes that change the library's books. Taking a server's
// copy and bringing a book in belong to the synchronisation (TakeRemote and
// Materialise); both run after the server was saved and the book fetched
// into its tracking ref.
#include "internal/versions/sync/layer.h"

namespace quorvel::versions {

Status SyncLayer::attachTakeRemote(const Context& ctx, const std::string& server, const std::string& path) {
  auto taken = TakeRemote(ctx, server, path);
  if (!taken) return fail(taken.error());
  return {};
}

Status SyncLayer::attachMaterialise(const Context& ctx, const std::string& server, const std::string& path) {
  auto brought = Materialise(ctx, server, path);
  if (!brought) return fail(brought.error());
  return {};
}

}  // namespace quorvel::versions
