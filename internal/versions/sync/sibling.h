// Sibling copies: what synchronisation writes beside a book or file instead
// of overwriting it. A server's copy that cannot go where the book is goes
// beside it, and a local file that would be overwritten or deleted is moved
// aside first; both get a name built from the path they stand beside, a
// label, the local date and time and, when that name is taken, a number.
//
// The names are pure text plus a look at the disk; writing a received
// version at a sibling is Service::applyReceivedTree (service.h), which its
// callers run under the store's write lock and the path locks of what they
// write.
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::versions {

// The labels, exactly as the user sees them in the file tree.
inline constexpr std::string_view kSiblingFromServer = "с сервера";  // a server's copy beside a path
inline constexpr std::string_view kSiblingLocal = "локальная";       // a local file moved aside

// The current local time, as the callers pass it to uniqueSiblingPath.
std::tm localNow();

// "2026-12-15 17-45-51": the date and time part of a sibling name.
std::string siblingStamp(const std::tm& when);

// A library-relative name beside `path` that nothing on disk uses yet:
// "stem (label stamp)ext", then "stem (label stamp) 2ext" up to 100; a
// candidate the path rules refuse is returned as it is (the writer will
// refuse it). When all hundred exist, a name with a random token in the
// group is returned without a further look. Never fails.
//
// A path that is itself a sibling with the same label gets a new stamp in
// place of its group rather than a second group, so that a file moved
// aside twice reads "a (локальная <new>).txt", not
// "a (локальная <old>) (локальная <new>).txt". `reserved` holds names a
// caller is about to use, which count as taken like names on disk.
std::string uniqueSiblingPath(const std::string& root, std::string_view path, std::string_view label,
                              const std::tm& when, const std::set<std::string>& reserved = {});

// The path a sibling name with `label` is built from: a name that already
// ends in the group of that label (as uniqueSiblingPath writes it, with an
// optional token and retry number) loses the group; any other path comes
// back unchanged.
std::string siblingBase(std::string_view path, std::string_view label);

// The name a sibling was built from; a name without a label group comes
// back unchanged.
std::string originalNameFor(std::string_view sibling);

// Whether something stands at the library-relative `path`: a file, a link
// or anything else, or a folder with at least one entry. Nothing there, an
// empty folder or a path the rules refuse count as free. Links are never
// followed.
Result<bool> pathOccupied(const std::string& root, std::string_view path);

}  // namespace quorvel::versions
