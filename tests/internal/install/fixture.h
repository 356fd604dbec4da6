// An install root in a temporary folder, with builders for version folders
// and release archives (written with the real archive libraries).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/install/install.h"
#include "tests/support/process.h"

namespace quorvel::install::test {

using quorvel::testing::exists;
using quorvel::testing::readText;
using quorvel::testing::TempDir;
using quorvel::testing::writeText;

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The content a test gives the units of version `tag`.
inline std::string unitContent(std::string_view unit, std::string_view tag) {
  return std::string(unit) + " of " + std::string(tag) + "\n";
}

inline void writeUnits(const std::string& dir, std::string_view tag) {
  for (auto u : kPayloadUnits) writeText(dir + "/" + std::string(u), unitContent(u, tag));
}

// The payload unit a file of the install root belongs to (U, U.new,
// U.old-tag), "" for other files.
inline std::string unitOfFile(const std::string& path) {
  const std::string file = std::filesystem::path(path).filename();
  if (file.starts_with("quorvel.editor.gui")) return "quorvel.editor.gui";
  if (file.starts_with("quorvel.editor")) return "quorvel.editor";
  return "";
}

// True when the install root's units are those of version `tag`.
inline bool rootHolds(const std::string& root, std::string_view tag) {
  for (auto u : kPayloadUnits)
    if (readText(root + "/" + std::string(u)) != unitContent(u, tag)) return false;
  return true;
}

struct InstallRoot {
  TempDir dir;
  std::string root = dir.path();

  // Units of `runningTag` in the root, the marker, versions/ made.
  explicit InstallRoot(std::string_view runningTag = "2.2") {
    writeText(root + "/.install-root", "quorvel.editor install root\n");
    writeUnits(root, runningTag);
  }

  static Options fastOptions(const std::string& running = "2.2") {
    Options o;
    o.running = running;
    o.renameWait = std::chrono::milliseconds(1);
    return o;
  }

  std::unique_ptr<Service> service(Options o = fastOptions()) {
    auto s = std::make_unique<Service>(root, std::move(o));
    EXPECT_TRUE(s->EnsureStore());
    return s;
  }

  std::string path(const std::string& rel) const { return root + "/" + rel; }

  // versions/<v> with both units of `v` and the given extra files.
  void installVersion(const std::string& v,
                      const std::vector<std::pair<std::string, std::string>>& files = {}) {
    std::string dir = root + "/versions/" + v;
    writeUnits(dir, v);
    for (auto& [name, text] : files) writeText(dir + "/" + name, text);
  }
};

// --- archives ------------------------------------------------------------------

struct Entry {
  enum Type { kFile, kDir, kSymlink, kHardlink } type = kFile;
  std::string name;
  std::string content;  // file content, or the link's target
  unsigned mode = 0644;
};

inline Entry file(std::string name, std::string content, unsigned mode = 0644) {
  return {Entry::kFile, std::move(name), std::move(content), mode};
}

// The entries of a well-formed release of `v`, names as given by `prefix`.
inline std::vector<Entry> releaseEntries(const std::string& v, const std::string& prefix = "") {
  std::vector<Entry> out;
  for (auto u : kPayloadUnits) out.push_back(file(prefix + std::string(u), unitContent(u, v), 0644));
  out.push_back(file(prefix + "VERSION", v + "\n"));
  out.push_back(file(prefix + ".env-example", "PORT=8080\n"));
  return out;
}

inline void writeTarGz(const std::string& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_perm(en, e.mode);
    switch (e.type) {
      case Entry::kFile:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::kDir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case Entry::kSymlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.content.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.content.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == Entry::kFile && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Unix modes in the external attributes, as zip tools on Linux write them.
inline void writeZip(const std::string& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(z);
  for (const auto& e : entries) {
    zip_int64_t idx = -1;
    unsigned type = S_IFREG;
    if (e.type == Entry::kDir) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
      type = S_IFDIR;
    } else {
      // libzip reads the buffer when the archive is closed: keep it alive.
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      if (e.type == Entry::kSymlink) type = S_IFLNK;
    }
    ASSERT_GE(idx, 0) << zip_strerror(z);
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     (type | e.mode) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace quorvel::install::test
