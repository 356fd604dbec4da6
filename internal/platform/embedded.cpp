/*
 * Looks up a built-in file by scanning the table for its exact name.
 */
#include "internal/platform/embedded.h"

namespace quorvel::embedded {

const EmbeddedFile* find(std::string_view name) {
  for (const EmbeddedFile* f = kFiles; f->name; ++f)
    if (name == f->name) return f;
  return nullptr;
}

}  // namespace quorvel::embedded
