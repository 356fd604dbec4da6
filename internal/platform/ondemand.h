// Shared libraries opened on first use. Most starts of the program (and
// every process that only saves a version) never make an HTTP request,
// unpack an archive or reach the keyring, yet linking libcurl, libarchive
// and libsecret outright made the loader map and relocate some thirty more
// libraries at every start. Their functions are defined instead in
// internal/platform/ondemand_*.cpp, each forwarding to the library opened here on
// its first call; a missing library makes each call fail as the library's
// own API reports a failure (a null handle, an error code).
#pragma once

#include <mutex>
#include <string>

namespace quorvel::platform {

class OnDemandLibrary {
 public:
  // `soname` is the name the program was built against (with its ABI
  // number), so a different major version is never picked up.
  explicit OnDemandLibrary(const char* soname) : soname_(soname) {}

  // Opens the library once; false when it cannot be loaded.
  bool available();
  // The address of `name` in the library, or nullptr.
  void* symbol(const char* name);
  // Why the library could not be loaded ("" while it could).
  std::string error();

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

// The library's function `name` as a pointer of type Fn, or nullptr.
template <class Fn>
Fn onDemand(OnDemandLibrary& lib, const char* name) {
  return reinterpret_cast<Fn>(lib.symbol(name));
}

OnDemandLibrary& curlLibrary();
OnDemandLibrary& archiveLibrary();
// libsecret, which brings GLib, GObject and GIO with it.
OnDemandLibrary& secretLibrary();

}  // namespace quorvel::platform

// Inside a forwarder defined with the library's own name: `fn` is the
// library's function of that name, looked up once.
#define QUORVEL_ON_DEMAND_FN(lib, name) \
  static const auto fn = ::quorvel::platform::onDemand<decltype(&::name)>(lib, #name)
