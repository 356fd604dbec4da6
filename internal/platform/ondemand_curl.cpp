// libcurl's functions that the program calls, opened on the first call (see
// ondemand.h). Each forwarder has the header's exact signature, so the
// compiler checks it against the library's declaration.
#include <curl/curl.h>

#include <cstdarg>

#include "internal/platform/ondemand.h"

// Gives the forwarder a static `fn`, initialised on its first call. It stays null when libcurl
// cannot be loaded or lacks the name, and the fallback beside each call then answers.
#define QUORVEL_CURL(name) QUORVEL_ON_DEMAND_FN(::quorvel::platform::curlLibrary(), name)

extern "C" {

CURLcode curl_global_init(long flags) {
  QUORVEL_CURL(curl_global_init);
  return fn ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  QUORVEL_CURL(curl_easy_init);
  return fn ? fn() : nullptr;
}

// The option's number says the type of its one argument.
CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  // The header also defines a macro of this name; the parentheses around the name in the signature
  // keep it from expanding there.
  QUORVEL_CURL(curl_easy_setopt);
  // Tested before va_start, so this early return has no argument list to end.
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // The argument must be read with the type the caller passed, as va_arg with another type is
  // undefined. libcurl numbers its options in blocks of 10000 per type: CURLOPT_TIMEOUT (13) is
  // read as a long here, CURLOPT_WRITEFUNCTION (20011) as a function pointer, and CURLOPT_URL
  // (10002) as an object pointer in the last branch.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    long v = va_arg(ap, long);
    rc = fn(curl, option, v);
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    // curl_off_t is 64 bits wide even where long has 32, so it needs a branch of its own.
    curl_off_t v = va_arg(ap, curl_off_t);
    rc = fn(curl, option, v);
  } else if (option >= CURLOPTTYPE_FUNCTIONPOINT && option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)(void);
    AnyFunction v = va_arg(ap, AnyFunction);
    rc = fn(curl, option, v);
  } else {
    // Strings, lists and other object pointers end up here, and so do blob options, numbered from
    // 40000, whose argument is a pointer to a struct.
    void* v = va_arg(ap, void*);
    rc = fn(curl, option, v);
  }
  va_end(ap);
  return rc;
}

// Every piece of information is written through a pointer.
CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  QUORVEL_CURL(curl_easy_getinfo);
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // The caller's pointer may be a long*, a char** or another type; libcurl derives the real type
  // from `info`, so the address is passed on untyped.
  void* out = va_arg(ap, void*);
  va_end(ap);
  return fn(curl, info, out);
}

// Without the library curl_easy_init has returned null, so there is no handle to free.
void curl_easy_cleanup(CURL* curl) {
  QUORVEL_CURL(curl_easy_cleanup);
  if (fn) fn(curl);
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
  QUORVEL_CURL(curl_easy_pause);
  return fn ? fn(curl, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  QUORVEL_CURL(curl_easy_strerror);
  return fn ? fn(code) : "libcurl is not available";
}

void curl_free(void* p) {
  QUORVEL_CURL(curl_free);
  if (fn) fn(p);
}

CURLM* curl_multi_init(void) {
  QUORVEL_CURL(curl_multi_init);
  return fn ? fn() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  QUORVEL_CURL(curl_multi_add_handle);
  return fn ? fn(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  QUORVEL_CURL(curl_multi_remove_handle);
  return fn ? fn(multi, easy) : CURLM_INTERNAL_ERROR;
}

// Without the library `*running` is not written, so the return code must be checked before the
// count is used.
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  QUORVEL_CURL(curl_multi_perform);
  return fn ? fn(multi, running) : CURLM_INTERNAL_ERROR;
}

// Without the library this returns at once instead of waiting up to timeout_ms; a loop that
// ignored the code would spin.
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  QUORVEL_CURL(curl_multi_poll);
  return fn ? fn(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

// Null also means that no message is left, so a draining loop simply ends.
CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  QUORVEL_CURL(curl_multi_info_read);
  return fn ? fn(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  QUORVEL_CURL(curl_multi_cleanup);
  return fn ? fn(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  QUORVEL_CURL(curl_multi_strerror);
  return fn ? fn(code) : "libcurl is not available";
}

// On null the list passed in is unchanged and still belongs to the caller, so assigning the result
// straight to the only pointer to it would lose it.
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  QUORVEL_CURL(curl_slist_append);
  return fn ? fn(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  QUORVEL_CURL(curl_slist_free_all);
  if (fn) fn(list);
}

CURLU* curl_url(void) {
  QUORVEL_CURL(curl_url);
  return fn ? fn() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  QUORVEL_CURL(curl_url_cleanup);
  if (fn) fn(handle);
}

// `*part` is not written on the fallback path; it may be read, and freed with curl_free, only
// after CURLUE_OK.
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  QUORVEL_CURL(curl_url_get);
  return fn ? fn(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  QUORVEL_CURL(curl_url_set);
  return fn ? fn(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
