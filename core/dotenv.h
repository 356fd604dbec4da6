// The .env reader. Grammar, one entry per line:
//   KEY=VALUE            the value runs to the end of the line, trimmed;
//                        " #" starts a comment in an unquoted value
//   export KEY=VALUE     the "export " prefix is ignored
//   KEY='VALUE'          single quotes: the text between them, literally
//   KEY="VALUE"          double quotes: \n, \r, \t, \", \\ and \$ are escapes
//   # comment            lines starting with # and blank lines are skipped
// Keys are letters, digits, '_', '.' and '-'. A malformed line is an error.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorvel::dotenv {

using Entries = std::vector<std::pair<std::string, std::string>>;

Result<Entries> parse(std::string_view text);

// One line of a .env file as it stands, for rewriting a file without
// touching the lines it does not change.
struct Line {
  std::string_view text;  // without its line end
  std::string_view nl;    // "\n", "\r\n", or "" for a last line without one
};
// The lines of `text`; nothing follows a final line feed.
std::vector<Line> splitLines(std::string_view text);
// Parses one line; nullopt for blank and comment lines.
Result<std::optional<std::pair<std::string, std::string>>> parseLine(std::string_view line);

}  // namespace quorvel::dotenv
