// The document file API. DocumentsDir is how every handler finds the library.
#pragma once

#include <string>

namespace quorvel::handlers {

// The folder of the open library as last stored by start-up or a library
// switch; "" while none has been stored.
std::string DocumentsDir();
void SetDocumentsDir(std::string dir);

}  // namespace quorvel::handlers
