// Renaming, copying and moving documents and folders inside the library. A
// document's companion directory (images, encoding sidecar) travels with it
// and the document's links into that directory are rewritten. Renames and
// moves let the version store carry its histories (handlers-move-versions).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "internal/httpserver/http.h"

namespace quorvel::handlers {

// POST /api/files/rename?path=&newName=
void HandleRename(http::Request& r, http::Response& w);
// POST /api/files/copy  {"sourcePath", "targetPath"}
void HandleCopy(http::Request& r, http::Response& w);
// POST /api/files/move  {"sourcePath", "targetPath"}
void HandleMove(http::Request& r, http::Response& w);

// Rewrites the links of the document `docAbs` (an operating-system path)
// that point into the companion directory of `oldPath` so that they point
// into the one of `newPath` (both library-relative): the forms
// "dir/.name/" and ".name/", plain and query-escaped. Plain substring
// replacement over the bytes; the document is rewritten with WriteAtomic.
Status updateImageLinksInFile(const std::string& docAbs, std::string_view oldPath,
                              std::string_view newPath);

}  // namespace quorvel::handlers
