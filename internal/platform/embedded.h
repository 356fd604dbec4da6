// Files built into the executable (the front end), looked up by their path
// below the embedded folder ("index.html", "assets/app.js").
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel::embedded {

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

// Terminated by an entry whose name is nullptr; defined by the generated
// source that the build links into the executable.
extern const EmbeddedFile kFiles[];

const EmbeddedFile* find(std::string_view name);

}  // namespace quorvel::embedded
