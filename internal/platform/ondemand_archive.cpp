// libarchive's functions that the program calls, opened on the first call
// (see ondemand.h); only an update package in tar.gz form needs them.
#include <archive.h>
#include <archive_entry.h>

#include "internal/platform/ondemand.h"

// Declares the static `fn` of the forwarder it stands in. A lookup that fails leaves `fn` null for
// the rest of the process, as it is not repeated, so each forwarder tests `fn` before calling it.
#define QUORVEL_ARCHIVE(name) QUORVEL_ON_DEMAND_FN(::quorvel::platform::archiveLibrary(), name)

extern "C" {

// Null is also libarchive's own answer when it cannot allocate the reader, so one check by the
// caller covers both cases.
struct archive* archive_read_new(void) {
  QUORVEL_ARCHIVE(archive_read_new);
  return fn ? fn() : nullptr;
}

int archive_read_support_filter_gzip(struct archive* a) {
  QUORVEL_ARCHIVE(archive_read_support_filter_gzip);
  return fn ? fn(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_tar(struct archive* a) {
  QUORVEL_ARCHIVE(archive_read_support_format_tar);
  return fn ? fn(a) : ARCHIVE_FATAL;
}

int archive_read_open_fd(struct archive* a, int fd, size_t block_size) {
  QUORVEL_ARCHIVE(archive_read_open_fd);
  return fn ? fn(a, fd, block_size) : ARCHIVE_FATAL;
}

// ARCHIVE_FATAL rather than ARCHIVE_EOF, so a reading loop cannot take a missing library for the
// end of the archive; `*entry` is then left unset.
int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  QUORVEL_ARCHIVE(archive_read_next_header);
  return fn ? fn(a, entry) : ARCHIVE_FATAL;
}

// ARCHIVE_FATAL is negative, so it is neither a byte count nor the 0 that marks the end of an
// entry's data.
la_ssize_t archive_read_data(struct archive* a, void* buf, size_t size) {
  QUORVEL_ARCHIVE(archive_read_data);
  return fn ? fn(a, buf, size) : ARCHIVE_FATAL;
}

int archive_read_free(struct archive* a) {
  QUORVEL_ARCHIVE(archive_read_free);
  return fn ? fn(a) : ARCHIVE_FATAL;
}

int archive_errno(struct archive* a) {
  QUORVEL_ARCHIVE(archive_errno);
  return fn ? fn(a) : 0;
}

const char* archive_error_string(struct archive* a) {
  QUORVEL_ARCHIVE(archive_error_string);
  return fn ? fn(a) : "libarchive is not available";
}

// 0 equals none of the AE_IF* file types, so it is not mistaken for a regular file or a folder.
__LA_MODE_T archive_entry_filetype(struct archive_entry* e) {
  QUORVEL_ARCHIVE(archive_entry_filetype);
  return fn ? fn(e) : 0;
}

__LA_MODE_T archive_entry_perm(struct archive_entry* e) {
  QUORVEL_ARCHIVE(archive_entry_perm);
  return fn ? fn(e) : 0;
}

const char* archive_entry_hardlink(struct archive_entry* e) {
  QUORVEL_ARCHIVE(archive_entry_hardlink);
  return fn ? fn(e) : nullptr;
}

const char* archive_entry_pathname(struct archive_entry* e) {
  QUORVEL_ARCHIVE(archive_entry_pathname);
  return fn ? fn(e) : nullptr;
}

const char* archive_entry_pathname_utf8(struct archive_entry* e) {
  QUORVEL_ARCHIVE(archive_entry_pathname_utf8);
  return fn ? fn(e) : nullptr;
}

}  // extern "C"
