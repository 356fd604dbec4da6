// The converters behind Decode and Encode: the decoders and encoders of the
// WHATWG Encoding Standard for the families the program accepts. Internal to
// docencoding (and its tests); the UTF-8 helpers they share are public, in
// docencoding.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/docencoding/docencoding.h"

namespace quorvel::docencoding {

enum class Family { UTF8, UTF16LE, UTF16BE, SingleByte, GBK, Big5, ShiftJIS, EUCKR };

struct Codec {
  Family family = Family::UTF8;
  int single = -1;  // index into tables::kSingleByte for Family::SingleByte
};

// The codec of a canonical label (or of one of the Standard's encoding
// names); false when there is none.
bool codecFor(std::string_view name, Codec& out);

// Decodes the whole input (the end of input included), appending UTF-8 to
// `out`; malformed input becomes U+FFFD as the Standard's decoders say. For
// UTF-16 no byte-order mark is processed here.
void decodeBytes(const Codec& codec, std::string_view in, std::string& out);

// Appends the encoding of one code point; false (nothing appended) when the
// encoding cannot hold it. No byte-order mark for UTF-16.
bool encodeCodePoint(const Codec& codec, char32_t cp, std::string& out);


}  // namespace quorvel::docencoding
