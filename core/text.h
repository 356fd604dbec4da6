// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// The text without ASCII white space (space, tab, line feed, carriage
// return, vertical tab, form feed) at either end.
std::string trimSpace(std::string_view s);

}  // namespace quorvel
