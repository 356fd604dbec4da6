// Text encodings of stored documents: the 30 canonical labels the program
// accepts, decoding stored bytes to UTF-8, strict and replacing encoding with
// a report of the characters a code page cannot hold, encoding detection, and
// the per-document encoding sidecar in the companion directory.
//
// Conversions follow the WHATWG Encoding Standard byte for byte (the page
// previews files with the browser's TextDecoder). Everything here is safe to
// call from any number of threads; only the sidecar functions touch the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "internal/docencoding/errors.h"

namespace quorvel::docencoding {

// --- labels and conversions -------------------------------------------------

// The canonical labels in their table order.
const std::vector<std::string>& CanonicalLabels();

// Trims and lower-cases `label` and resolves it to one of the canonical
// labels, through the Standard's label index when it is not one already;
// nullopt when it names no encoding of the set.
std::optional<std::string> CanonicalLabel(std::string_view label);

// Stored bytes to UTF-8. "utf-8" returns the bytes unchanged (not
// validated); UTF-16 drops a leading mark of its own byte order; unmapped
// bytes become U+FFFD. Fails only for a label that is not accepted.
Result<std::string> Decode(std::string_view label, std::string_view bytes);

// One character a target encoding cannot hold and how often it occurred.
// "rune" is the character as UTF-8; U+FFFD stands for a run of invalid
// UTF-8 bytes.
struct RuneCount {
  std::string rune;
  std::int64_t count = 0;
};

// JSON {"rune": ..., "count": ...} in this key order.
void to_json(Json& j, const RuneCount& r);
void to_json(OrderedJson& j, const RuneCount& r);

struct Encoded {
  std::string bytes;               // empty when status failed
  std::int64_t total = 0;          // occurrences of unrepresentable characters
  std::vector<RuneCount> lossy;    // first-seen order; counts sum to total
  Status status;                   // the failure, if any
};

// Strict: refuses (with kNotRepresentable, and the total and the report
// filled in) when a character cannot be held, and refuses text that is not
// valid UTF-8 (kInvalidUTF8); kUnknownLabel for a label not accepted. UTF-16
// output starts with its byte-order mark; "utf-8" copies the text unchanged.
Encoded Encode(std::string_view label, std::string_view text);

// Replacing: characters the encoding cannot hold become "?" (each run of
// invalid UTF-8 bytes counts as one U+FFFD); the total and report tell what
// was replaced. Fails only for a label that is not accepted.
Encoded EncodeLossy(std::string_view label, std::string_view text);

// True when the bytes look like a non-text file: a NUL byte within the first
// 64 KiB, unless they start with a UTF-16 byte-order mark not followed by
// two NUL bytes.
bool IsBinaryPreview(std::string_view bytes);

// Valid UTF-8 with at least one byte of 0x80 or more.
bool IsConfidentUTF8(std::string_view bytes);

// True for an empty text or one whose penalised characters (U+FFFD, control
// characters other than tab, line feed, form feed and carriage return, and
// U+007F) are at most 2 % of its characters.
bool UTF16BodySane(std::string_view text);

// --- UTF-8 -------------------------------------------------------------------

// One UTF-8 sequence at s[i]: its length (1-4) with `cp` set, or 0 when the
// byte does not start a valid sequence (overlong forms, surrogates and values
// above U+10FFFF are invalid).
int nextUTF8(std::string_view s, std::size_t i, char32_t& cp);

// Appends the UTF-8 form of a code point.
void appendUTF8(std::string& out, char32_t cp);

// True when the whole text is valid UTF-8 (an empty text included).
bool validUTF8(std::string_view s);

// validUTF8 and, in the same pass, whether a NUL byte stands among the
// first `nulWithin` bytes (the test IsBinaryPreview makes, without its
// byte-order-mark exception). `valid` is left false when a NUL was found.
struct UTF8Scan {
  bool valid = false;
  bool nul = false;
};
UTF8Scan scanUTF8(std::string_view s, std::size_t nulWithin);

// --- detection ----------------------------------------------------------------

// Guesses the code page of bytes that are neither empty nor valid UTF-8 (a
// byte-order mark gives UTF-16); nullopt when there is no confident guess.
std::optional<std::string> Detect(std::string_view bytes);

// True when the bytes are not believable in the encoding `label` (an
// unknown label included); false for empty bytes.
bool DecodeContradictsLabel(std::string_view label, std::string_view bytes);

// --- companion directory and sidecar ----------------------------------------

// The folder beside a document that holds its images and sidecar: the
// document's folder joined with "." and its file name, cleaned
// ("a/b/c.txt" -> "a/b/.c.txt", "c.txt" -> ".c.txt").
std::string CompanionDir(std::string_view documentPath);

// The content of "encoding.json" in a companion directory.
struct Sidecar {
  int version = 1;
  std::string encoding;  // canonical label
  std::string source;    // "auto" or "user"
};

// Reads the sidecar of an absolute document path; nullopt for every problem
// (missing, unreadable, malformed, a version other than 1, another source,
// a label that is not accepted).
std::optional<Sidecar> ReadSidecar(const std::string& documentPath);

// The same validation for the bytes of a sidecar file.
std::optional<Sidecar> SidecarFromBytes(std::string_view bytes);

// Writes the sidecar (version 1, canonical label) atomically, creating the
// companion directory when needed. kUnknownLabel, kInvalidSidecarSource,
// kBadDocumentPath or the file system's failure.
Status WriteSidecar(const std::string& documentPath, const Sidecar& sidecar);

// Removes the sidecar file; a missing one is no failure. The companion
// directory stays.
Status RemoveSidecar(const std::string& documentPath);

// The bytes to display: decoded with the sidecar's label when there is one,
// else with a detected encoding, else unchanged. Never fails.
std::string DecodeForDisplay(const std::optional<Sidecar>& sidecar, std::string_view bytes);

// The text that search matches: empty for a non-text file without a
// sidecar, else DecodeForDisplay with the document's sidecar.
std::string TextForMatching(const std::string& documentPath, std::string_view bytes);

// --- reading a document and joining documents ------------------------------

// A document's stored bytes as the editor is given them. `label` is the
// encoding the text was read in (a canonical label), "unknown" for text in
// an encoding that could not be determined, or empty for UTF-8 and non-text
// bytes, which are given as stored; `decoded` holds the text when it was
// decoded, else the stored bytes are the text. `source` is "user" or "auto"
// with a label; `mismatch` tells that the bytes contradict the sidecar.
struct DocumentText {
  std::string label;
  std::string source;
  bool mismatch = false;
  std::optional<std::string> decoded;
};
DocumentText ReadDocumentText(const std::optional<Sidecar>& sidecar, std::string_view bytes);

// One document of a manuscript with its sidecar.
struct ManuscriptPart {
  std::string bytes;
  std::optional<Sidecar> sidecar;
};

// `bytes` in the encoding `label` (a canonical label, or empty when the
// parts are plain ASCII or their encoding is not known and they were joined
// as stored). `undetermined`: the part that would have had to be turned into
// UTF-8 but whose encoding is not known; nothing is joined then.
struct Manuscript {
  std::string bytes;
  std::string label;
  std::optional<std::size_t> undetermined;
};

// Joins the parts with `separator` between every two entries; an empty
// entry (one that was skipped) brings its separator all the same. Parts that
// share one encoding keep their bytes; parts in different encodings are all
// written as UTF-8.
Manuscript JoinManuscript(const std::vector<std::optional<ManuscriptPart>>& parts, std::string_view separator);

}  // namespace quorvel::docencoding
