// Word counts of stored files: how many words a version added or removed
// compared with the version before it. Counting works on the bytes of blobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/versions/store/objects.h"
#include "internal/versions/store/repo.h"

namespace quorvel::versions {

// Words of a text: fenced code blocks and link addresses are left out, and a
// word is a run of letters and digits, possibly joined by "-", "'" or "’" to
// further runs. Bytes that are not UTF-8 act as non-letters. Markup is not
// stripped: names of HTML tags and attributes count too.
int64_t countWords(std::string_view bytes);

// The words of a blob; 0 for a binary one (a NUL among its first 8000
// bytes). None when the blob cannot be read. A blob above 16 MB is read as
// a stream: a binary one only as far as its first bytes, a text in pieces
// of about 4 MB cut after a line end (a code fence or link address that
// spans a cut then counts as text).
std::optional<int64_t> countBlobWords(GitRepo& repo, const Hash& blob);

// Remembers the words of a blob whose bytes the caller has at hand (a file
// just stored), so that the word delta of the version that takes it in need
// not read it back from the store. The words of the bytes, or 0 for binary
// bytes, as countBlobWords would give.
void rememberBlobWords(const Hash& blob, std::string_view bytes);

// The words of a tree entry: 0 unless it is a regular, non-executable file.
std::optional<int64_t> countEntryWords(GitRepo& repo, uint32_t mode, const Hash& blob);

// The word delta of a version with tree `tree` and these parents: against
// the first parent's tree alone, or for a first version the words of the
// whole tree. None when a tree cannot be read or a count fails.
std::optional<int64_t> wordDelta(GitRepo& repo, const Hash& tree, const std::vector<Hash>& parents);

}  // namespace quorvel::versions
