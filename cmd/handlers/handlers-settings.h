// Editor settings (settings.json in the install root) and the interface
// session (session.json): the page is their only writer.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "internal/httpserver/http.h"

namespace quorvel::handlers {

// The stored settings record (no defaults filled in).
Result<OrderedJson> readSettings();
Status writeSettings(const OrderedJson& record);
// The record with the defaults of GET /api/settings filled in.
OrderedJson settingsWithDefaults(OrderedJson record);

void HandleGetSettings(http::Request& r, http::Response& w);
void HandleSaveSettings(http::Request& r, http::Response& w);
void HandleSettings(http::Request& r, http::Response& w);  // GET/PUT dispatcher

Result<OrderedJson> readSession();
Status writeSession(const OrderedJson& record);
void HandleGetSession(http::Request& r, http::Response& w);
void HandleSaveSession(http::Request& r, http::Response& w);
void HandleSession(http::Request& r, http::Response& w);

void GetConfig(http::Request& r, http::Response& w);
void HandleAppVersion(http::Request& r, http::Response& w);

// True exactly when the environment variable holds "true".
bool envIsTrue(const char* name);

}  // namespace quorvel::handlers
