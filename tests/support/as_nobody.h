// Permission bits bind a writer but not root, which the tests run as. For the
// life of an AsNobody the whole process acts as the user "nobody" (its
// effective user id, set on every thread, which also drops the effective
// capabilities), so that a folder or file without read or write permission
// refuses the program as it would refuse a writer. The paths given are made
// nobody's first, everything below them included.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

class AsNobody {
 public:
  explicit AsNobody(const std::vector<std::string>& owned);
  ~AsNobody();
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;
  // False when this machine could not switch (the test then skips).
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace quorvel::testing
