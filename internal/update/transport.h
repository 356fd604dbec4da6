// One GET against the update channel on the program's HTTP client
// (internal/httpclient): http and https only (a redirect to anything else
// is refused), redirects followed, the environment's proxy, certificates
// checked against the system's roots, and every wait bounded by the
// caller's Context, which is looked at every 50 ms while the transfer runs.
// Each call has its own connections, closed when it returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace quorvel::update {

// Receives each piece of a 200 reply's body as it arrives; an error stops
// the transfer and is what get() returns.
using BodySink = std::function<Status(std::string_view chunk)>;

// GETs `url` with "User-Agent: <userAgent>" as the only header of ours.
// Returns the final status (the body of any other status than 200 is not
// read), or the failure of the transfer: the Context's own error when it
// ended, else the transport's reason (kBodyCut when the body ended before
// its announced length).
Result<int> httpGet(const Context& ctx, const std::string& url, const std::string& userAgent,
                    const BodySink& sink);

// "404 Not Found": the code and the standard reason phrase (a reply's own
// phrase is not used; HTTP/2 has none).
std::string statusText(int code);

// "quorvel.editor/<version>"
std::string userAgentFor(std::string_view version);

}  // namespace quorvel::update
