#include "internal/versions/store/crashpoint.h"

#include <atomic>

namespace quorvel::versions {

namespace {
// Only test binaries ever store a hook here; the program reads no switch.
std::atomic<CrashHook> crashHook{nullptr};
}  // namespace

void setCrashHook(CrashHook hook) { crashHook.store(hook, std::memory_order_release); }

void crashPoint(std::string_view step) {
  if (CrashHook hook = crashHook.load(std::memory_order_acquire)) hook(step);
}

}  // namespace quorvel::versions
