/*
 * Lets one process-wide hook run at named steps; with none set, reaching a step does nothing.
 */
#include "internal/versions/crashpoint.h"

#include <atomic>

namespace quorvel::versions {

namespace {
std::atomic<CrashHook> crashHook{nullptr};
}  // namespace

void setCrashHook(CrashHook hook) { crashHook.store(hook); }

void crashPoint(std::string_view step) {
  if (auto hook = crashHook.load()) hook(step);
}

}  // namespace quorvel::versions
