// quorvel.editor: the entry point. Reads the command line, then runs the
// program from its install root.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/platform.h"
#ifdef QUORVEL_TEST_RELEASE_KEY_HEX
#include <chrono>
#include <cstdlib>

#include "cmd/handlers/app_versions_api.h"
#include "internal/update/signature.h"
#endif

namespace {

void usage() {
  std::fputs(
      "Usage of quorvel.editor:\n"
      "  -browser string\n"
      "    \tpreferred browser for the desktop window: a name (edge|chrome|chromium|brave) or a "
      "full path to the executable\n"
      "  -version\n"
      "    \tprint the version stamp and exit\n",
      stderr);
}

// The spellings a boolean flag accepts.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::platform::limitRetainedMemory();
#ifdef QUORVEL_TEST_RELEASE_KEY_HEX
  // The test build of the program: it trusts only the tests' release key and
  // runs as whatever version a test names. The shipping program is compiled
  // without this block.
  quorvel::update::trustOnlyKeyForTesting(quorvel::update::keyFromHex(QUORVEL_TEST_RELEASE_KEY_HEX));
#ifdef QUORVEL_TEST_RELEASE_VERSION
  quorvel::buildinfo::Version = QUORVEL_TEST_RELEASE_VERSION;
#else
  if (const char* v = std::getenv("QUORVEL_TEST_VERSION"); v && *v) quorvel::buildinfo::Version = v;
#endif
  // How long a version it starts may take to serve: tests of versions that
  // never do need not wait the whole minute.
  if (const char* ms = std::getenv("QUORVEL_TEST_SERVING_LIMIT_MS"); ms && *ms)
    quorvel::handlers::installSteps().servingLimit = std::chrono::milliseconds(std::atol(ms));
#endif
  bool version = false;
  std::string browser;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // flags end at the first non-flag
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg, value;
    bool hasValue = false;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage();
      return 0;
    }
    if (name == "version") {
      auto parsed = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!parsed) {
        std::fprintf(stderr, "invalid boolean value \"%.*s\" for -version: parse error\n",
                     static_cast<int>(value.size()), value.data());
        usage();
        return 2;
      }
      version = *parsed;
    } else if (name == "browser") {
      if (!hasValue) {
        if (i + 1 >= argc) {
          std::fputs("flag needs an argument: -browser\n", stderr);
          usage();
          return 2;
        }
        value = argv[++i];
      }
      browser = std::string(value);
    } else {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()),
                   name.data());
      usage();
      return 2;
    }
  }
  if (version) {
    std::printf("quorvel.editor %s built %s\n", quorvel::buildinfo::Version,
                quorvel::buildinfo::BuildDate);
    return 0;
  }
  return quorvel::app::run(browser);
}
