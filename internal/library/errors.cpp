#include "internal/library/errors.h"

namespace quorvel::library {

const ErrorKind kPathRefused{"path refused"};

}  // namespace quorvel::library
