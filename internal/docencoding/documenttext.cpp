// A document's stored bytes as the editor is given them (the encoding it is
// read in, from its sidecar or by detection), and manuscripts joined from
// several documents that may each be stored in another encoding.
#include <algorithm>

#include "internal/docencoding/docencoding.h"

namespace quorvel::docencoding {
namespace {

bool isUTF32BOM(std::string_view b) {
  if (b.size() < 4) return false;
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  return (u(0) == 0xFF && u(1) == 0xFE && u(2) == 0 && u(3) == 0) ||
         (u(0) == 0 && u(1) == 0 && u(2) == 0xFE && u(3) == 0xFF) ||
         (u(0) == 0xFE && u(1) == 0xFF && u(2) == 0 && u(3) == 0);
}

bool isAscii(std::string_view b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isUTF16(std::string_view label) { return label == "utf-16le" || label == "utf-16be"; }

}  // namespace

DocumentText ReadDocumentText(const std::optional<Sidecar>& sidecar, std::string_view b) {
  DocumentText out;
  if (sidecar) {
    if (sidecar->encoding == "utf-8" && !validUTF8(b)) {
      out.label = "unknown";
      return out;
    }
    auto decoded = Decode(sidecar->encoding, b);
    if (!decoded) return out;
    out.mismatch = sidecar->encoding != "utf-8" && (IsConfidentUTF8(b) || DecodeContradictsLabel(sidecar->encoding, b));
    out.label = sidecar->encoding;
    out.source = sidecar->source;
    out.decoded = std::move(*decoded);
    return out;
  }
  if (isUTF32BOM(b)) return out;
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 2 && ((u(0) == 0xFF && u(1) == 0xFE) || (u(0) == 0xFE && u(1) == 0xFF)) &&
      (b.size() < 4 || u(2) != 0 || u(3) != 0)) {
    const char* label = u(0) == 0xFF ? "utf-16le" : "utf-16be";
    auto decoded = Decode(label, b);
    if (decoded && UTF16BodySane(*decoded)) {
      out.label = label;
      out.source = "auto";
      out.decoded = std::move(*decoded);
    } else {
      out.label = "unknown";
    }
    return out;
  }
  if (IsBinaryPreview(b) || validUTF8(b)) return out;
  if (auto guess = Detect(b)) {
    if (auto decoded = Decode(*guess, b)) {
      out.label = *guess;
      out.source = "auto";
      out.decoded = std::move(*decoded);
      return out;
    }
  }
  out.label = "unknown";
  return out;
}

// Each part is read as opening it would read it. Plain ASCII reads the same
// in every encoding but UTF-16, so it goes with whatever the others share.
// When the parts share one encoding their bytes are joined as stored (UTF-16
// excepted: a separator of single bytes would break it); otherwise every
// part is turned into UTF-8, and one whose text cannot be (its encoding is
// not known) stops the join.
Manuscript JoinManuscript(const std::vector<std::optional<ManuscriptPart>>& parts, std::string_view separator) {
  struct Read {
    std::string label;  // "" when the bytes are not text in a known encoding
    DocumentText text;
  };
  std::vector<std::optional<Read>> read(parts.size());
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i]) continue;
    const auto& p = *parts[i];
    Read r;
    r.text = ReadDocumentText(p.sidecar, p.bytes);
    if (r.text.decoded)
      r.label = r.text.label;
    else if (r.text.label.empty() && validUTF8(p.bytes))
      r.label = "utf-8";
    const bool neutral = !isUTF16(r.label) && isAscii(p.bytes);
    if (!neutral && std::find(labels.begin(), labels.end(), r.label) == labels.end()) labels.push_back(r.label);
    read[i] = std::move(r);
  }

  Manuscript out;
  const bool asStored = labels.empty() || (labels.size() == 1 && !isUTF16(labels.front()));
  out.label = labels.empty() ? "" : asStored ? labels.front() : "utf-8";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.bytes += separator;
    if (!parts[i]) continue;
    const auto& r = *read[i];
    if (asStored || r.label == "utf-8") {
      out.bytes += parts[i]->bytes;
    } else if (r.text.decoded) {
      out.bytes += *r.text.decoded;
    } else {
      out.bytes.clear();
      out.label.clear();
      out.undetermined = i;
      return out;
    }
  }
  return out;
}

}  // namespace quorvel::docencoding
