// Application version names ("2.2", "10.0.1"): what a name is and how two
// names are ordered. Every release, every installed version kept side by
// side and the running build carry one; an unstamped development build is
// "dev", which is not a version name and is never compared.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvel::update {

// True for 1 to 16 bytes of non-empty dot-separated groups of ASCII digits.
// Such a name is safe to use unchanged as a folder name.
bool ValidVersion(std::string_view name);

// -1 when a is older than b, 0 when equal, 1 when newer; numbers compare as
// numbers group by group, a missing trailing group counting as 0. A name that
// does not split into non-negative numbers fails (a's failure first). The
// reading accepts a sign that ValidVersion refuses: callers that need a valid
// name check it first.
Result<int> CompareVersions(std::string_view a, std::string_view b);

// The numeric groups of a name, in order.
Result<std::vector<int64_t>> versionComponents(std::string_view name);

}  // namespace quorvel::update
