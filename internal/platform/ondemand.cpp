#include "internal/platform/ondemand.h"

#include <dlfcn.h>

namespace quorvel::platform {

bool OnDemandLibrary::available() {
  std::call_once(once_, [this] {
    // RTLD_LOCAL: its symbols stay out of the global scope, where they
    // would meet the forwarders of the same names.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = ::dlerror();
      error_ = std::string("cannot load ") + soname_ + (why ? std::string(": ") + why : std::string());
    }
  });
  return handle_ != nullptr;
}

void* OnDemandLibrary::symbol(const char* name) {
  if (!available()) return nullptr;
  return ::dlsym(handle_, name);
}

std::string OnDemandLibrary::error() {
  available();
  return error_;
}

OnDemandLibrary& curlLibrary() {
  static OnDemandLibrary lib("libcurl.so.4");
  return lib;
}

OnDemandLibrary& archiveLibrary() {
  static OnDemandLibrary lib("libarchive.so.13");
  return lib;
}

OnDemandLibrary& secretLibrary() {
  static OnDemandLibrary lib("libsecret-1.so.0");
  return lib;
}

}  // namespace quorvel::platform
