// Index data of the WHATWG Encoding Standard for the encodings the program
// accepts, generated into tables_*.cpp by gen/generate.mjs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::docencoding::tables {

struct SingleByteTable {
  const char* name;         // the Standard's name of the encoding
  std::uint16_t high[128];  // bytes 0x80..0xFF; 0xFFFD = no mapping
};
extern const SingleByteTable kSingleByte[];
extern const std::size_t kSingleByteCount;

struct LabelEntry {
  const char* label;     // lower case, sorted
  const char* encoding;  // the Standard's name of the encoding
};
extern const LabelEntry kLabels[];
extern const std::size_t kLabelCount;

// Pointer -> code point; 0 where the index has no entry.
extern const std::uint16_t kGB18030[23940];
extern const std::uint32_t kGB18030Ranges[][2];  // (pointer, code point), ascending
extern const std::size_t kGB18030RangesCount;
extern const std::uint32_t kBig5[19782];
extern const std::uint16_t kJIS0208[11104];
extern const std::uint16_t kEUCKR[23750];

}  // namespace quorvel::docencoding::tables
