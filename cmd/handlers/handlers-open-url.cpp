/*
 * Opens a web address in the default browser on request. HandleSystemOpenURL checks method,
 * origin, body size, JSON shape and finally the address, and each refusal ends the request before
 * anything is launched. A failure of the opener itself is only logged.
 */
#include <nlohmann/json.hpp>

#include "cmd/handlers/appenv.h"
#include "cmd/handlers/handlers-system.h"
#include "cmd/handlers/reply.h"
#include "core/log.h"
#include "internal/platform/platform.h"

namespace quorvel::handlers {

namespace openurl_detail {
constexpr std::size_t kMaxOpenBody = 1024;
}

bool crossSiteBrowserRequest(const http::Request& r) {
  // Clients other than browsers normally send no such header, so its absence passes. A browser
  // sends "none" when the user started the request; "same-site" is refused along with
  // "cross-site".
  if (!r.hasHeader("Sec-Fetch-Site")) return false;
  const std::string site = r.header("Sec-Fetch-Site");
  return site != "same-origin" && site != "none";
}

void OpenBrowserPlain(const std::string& url) {
  if (auto st = platform::openInDefaultBrowser(url); !st)
    log::printf("Warning: failed to open browser: {}", st.error().message());
}

void HandleSystemOpenURL(http::Request& r, http::Response& w) {
  if (!requireMethod(r, w, "POST")) return;
  if (crossSiteBrowserRequest(r)) {
    w.text(403, "cross-origin request refused");
    return;
  }
  if (r.body.size() > openurl_detail::kMaxOpenBody) {
    w.text(400, "invalid JSON");
    return;
  }
  auto body = parseJSON(r.body);
  std::string url;
  if (!body || !(body->is_object() || body->is_null())) {
    w.text(400, "invalid JSON");
    return;
  }
  // A null body, a missing "url" and a null "url" all leave the string empty for the address check
  // below.
  if (body->is_object() && body->contains("url")) {
    const auto& v = (*body)["url"];
    if (!v.is_string() && !v.is_null()) {
      w.text(400, "invalid JSON");
      return;
    }
    if (v.is_string()) url = v.get<std::string>();
  }
  // Only web addresses reach the opener: any other scheme (file:, a desktop
  // entry, a custom handler) could start a local program.
  if (!validUpdateURL(url)) {
    w.text(400, "url must be an absolute http(s) URL");
    return;
  }
  OpenBrowserPlain(url);
  writeJSON(w, OrderedJson{{"opened", true}});
}

}  // namespace quorvel::handlers
