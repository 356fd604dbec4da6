/*
 * Serves front-end files out of the embedded set. HandleFrontend turns the request path into a
 * name, looks it up and writes the bytes found, labelled with the type contentTypeFor derives from
 * the extension. The type table is built once and only read after that.
 */
#include "cmd/handlers/static_files.h"

#include <string>

#include "internal/platform/embedded.h"

namespace quorvel::handlers {

std::string_view contentTypeFor(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "a.b/c" has its dot at 1 and its slash at
  // 3, so it has no extension and gets an empty type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot));
  // The table is in small letters, so ".PNG" has to become ".png" to match. The cast matters
  // because tolower is undefined for negative char values.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return {};
}

void HandleFrontend(http::Request& r, http::Response& w) {
  std::string name = r.path == "/" ? "index.html" : r.path.substr(1);
  const embedded::EmbeddedFile* f = nullptr;
  if (name.find("..") == std::string::npos && !name.empty() && name.back() != '/')
    f = embedded::find(name);
  if (!f) {
    w.text(404, "404 page not found");
    return;
  }
  auto type = contentTypeFor(name);
  // An unknown extension leaves the header unset here.
  if (!type.empty()) w.setHeader("Content-Type", std::string(type));
  w.write(std::string_view(reinterpret_cast<const char*>(f->data), f->size));
}

}  // namespace quorvel::handlers
