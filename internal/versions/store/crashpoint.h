#pragma once
#include <string_view>
namespace quorvel::versions {
// Called at each named step of a journaled operation. Does nothing unless a
// test binary installed a hook (the program never does).
using CrashHook = void (*)(std::string_view step);
void setCrashHook(CrashHook hook);
void crashPoint(std::string_view step);
}  // namespace quorvel::versions
