// Branch names of versioned paths: a readable slug of the path's last
// segment and 8 hexadecimal digits of a hash of the whole folded path, so
// that the same path (in any letter case, normalisation or separator) finds
// the same branch on every machine and server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvel::versions {

// Every versioned path's branch is this prefix followed by its branch name.
inline constexpr std::string_view kBranchRefPrefix = "refs/heads/quorvel/";

// The branch name of a library-relative path (`\` or `/` separators); a path
// refused by validMetadataPath fails with kNotLibraryPath ("not a library
// path: %q").
Result<std::string> refName(std::string_view path);

// The first 8 lower-case hexadecimal digits of the git blob hash of `text`.
std::string pathHash8(std::string_view text);

// Lower-case ASCII letters, digits and single hyphens, at most 40 bytes;
// possibly empty.
std::string slugify(std::string_view text);

// Whether a `/`-separated library-relative path may be stored in the
// store's own records.
bool validMetadataPath(std::string_view path);

// ["a","b"] with no spaces; `<`, `>`, `&`, U+2028 and U+2029 are escaped as
// \u sequences so that the bytes match what older stores hold.
std::string jsonList(const std::vector<std::string>& items);
// The reverse; anything but a JSON array of strings fails with
// "exclusion list: " and the decoder's message.
Result<std::vector<std::string>> parseJSONList(std::string_view text);

}  // namespace quorvel::versions
