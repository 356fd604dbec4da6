// The library epoch: a token naming the library this process serves. The
// page sends it with every library request; after a library switch a page
// that has not reloaded is refused before any handler runs.
#pragma once

#include <string>
#include <utility>

#include "core/context.h"
#include "internal/httpserver/http.h"

namespace quorvel::handlers {

// 0 checks nothing; 1 checks every method but GET, HEAD and OPTIONS; 2 checks
// every method. Other values check nothing.
using GuardMode = int;

inline constexpr const char* kEpochHeader = "X-Quorvel-Library-Epoch";
inline constexpr const char* kChangedHeader = "X-Quorvel-Library-Changed";
inline constexpr const char* kSwitchedHeader = "X-Quorvel-Library-Switched";

std::string newLibraryEpoch();
std::string LibraryEpoch();
std::string BumpLibraryEpoch();
std::pair<std::string, bool> libraryEpochState();
bool guardApplies(GuardMode mode, std::string_view method);
http::Handler LibraryRoute(GuardMode mode, http::Handler handler);
void rejectStaleLibrary(http::Response& w);

// Opening the library at start-up runs after the port opens: the listener
// answers the page at once while the library is locked, swept and its
// interrupted operations completed. Routes that read or change the library
// wait for that first. beginLibraryOpening marks the opening as under way,
// endLibraryOpening as over (whatever its outcome).
void beginLibraryOpening();
void endLibraryOpening();
// Waits until no opening is under way; false when `ctx` ended first.
bool waitLibraryOpened(const Context& ctx);
// Wraps a handler of a route that touches the library: it runs once the
// library is open; a request that ends while waiting gets 503.
http::Handler LibraryReady(http::Handler handler);

}  // namespace quorvel::handlers
