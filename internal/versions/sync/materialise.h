// Bringing a book from a server into the library: the server's version
// (from the path's tracking ref, filled by an earlier fetch) is written to
// disk, the path gets its branch and history, and a top-level folder joins
// the watch list with the rules the version carries. When the path is
// taken by something without versions here, the copy goes beside it under a
// "с сервера" sibling name with the history replayed under that name.
//
// The run is guarded by the "materialise" journal, which also records what
// stood there before. The next start finishes a copy that was completely
// written, and otherwise removes what the run wrote (only files that still
// hold the brought content) and puts the branch and watch list back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quorvel::versions {

// What a bring wrote: the path actually written (the book's own path or a
// sibling) and the server head, now the head of that path's branch.
struct Materialised {
  std::string target;
  std::string head;  // 40 lower-case hexadecimal digits
};
// {"path": target, "head": head}
OrderedJson materialisedToJSON(const Materialised& m);

// The journal of one bring. The first four keys are always present; the
// others record what stood there before and are absent in journals of
// builds that did not write them.
struct MaterialiseJournal {
  std::string path;    // the target
  std::string target;  // the library path being written
  std::string head;    // the server head
  std::string remote;
  std::optional<std::string> source;    // the book's path on the server
  std::optional<std::string> previous;  // the target branch's head before ("" none)
  std::optional<bool> watched;          // the target had a watch entry
  std::optional<bool> existed;          // the target stood on disk (an empty folder)
};
OrderedJson materialiseJournalToJSON(const MaterialiseJournal& j);
// None when the text is not such a record.
std::optional<MaterialiseJournal> materialiseJournalFromJSON(std::string_view text);

inline constexpr std::string_view kJournalMaterialise = "materialise";
// Finishes a book brought in from a server that was completely written, or
// removes what an interrupted run wrote (materialise.cpp).
Status recoverMaterialise(const std::string& storeDir);

}  // namespace quorvel::versions
