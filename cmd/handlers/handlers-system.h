// Desktop services the page cannot reach from its app-mode window: opening an
// address in the default browser and the native folder dialog.
#pragma once

#include <string>

#include "internal/httpserver/http.h"

namespace quorvel::handlers {

// POST {"url"}: opens an http(s) address in the default browser.
void HandleSystemOpenURL(http::Request& r, http::Response& w);
// POST: shows the folder dialog; {"folder"}, {"cancelled": true} or
// {"unavailable": true}. One dialog at a time: a second request is answered
// cancelled at once.
void HandleSystemPickFolder(http::Request& r, http::Response& w);

// Starts the default browser on `url` without waiting; a failure is only logged.
void OpenBrowserPlain(const std::string& url);

// A browser's cross-site request: Sec-Fetch-Site present and neither
// "same-origin" nor "none".
bool crossSiteBrowserRequest(const http::Request& r);

}  // namespace quorvel::handlers
