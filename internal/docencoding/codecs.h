// The converters behind Decode and Encode: the decoders and encoders of the
// WHATWG Encoding Standard for the families the program accepts, plus the
// UTF-8 helpers they share. Internal to docencoding (and its tests).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// One UTF-8 sequence at s[i]: its length (1-4) with `cp` set, or 0 when the
// byte does not start a valid sequence (overlong forms, surrogates and values
// above U+10FFFF are invalid).
int nextUTF8(std::string_view s, std::size_t i, char32_t& cp);

void appendUTF8(std::string& out, char32_t cp);

bool validUTF8(std::string_view s);

}  // namespace quorvel::docencoding
