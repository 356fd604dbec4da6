// Small helpers shared by the installer's source files.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace quorvel::install::detail {

std::string join(std::string_view dir, std::string_view name);
// The last name of a path.
std::string baseName(const std::string& path);
// Without ASCII white space at both ends.
std::string_view trimSpace(std::string_view s);

// Indented by two spaces, <, > and & escaped as \u003c, \u003e and \u0026,
// one line feed at the end: the form of the installer's JSON files.
std::string indentedJSON(const OrderedJson& value);

// A new folder `versionsDir`/.staging-<random>, where a version is put
// together before it takes its name.
Result<std::string> makeStaging(const std::string& versionsDir);

// lstat (follow = false) or stat; 0 or the errno.
int examine(const std::string& path, struct stat& st, bool follow);
inline bool isRegular(const struct stat& st) { return S_ISREG(st.st_mode); }

// Writes `data` to a new or truncated file with `perm`, set explicitly, and
// flushes it.
Status writeFileSynced(const std::string& path, std::string_view data, unsigned perm);

}  // namespace quorvel::install::detail
