// Compares our decoders with headless Chromium's TextDecoder, which the page
// uses to preview files: every byte of each single-byte encoding, every
// lead/trail pair of the CJK encodings, the four-byte GBK forms of the basic
// plane, malformed tails and UTF-16 edge cases, and the label index itself.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/docencoding/codecs.h"
#include "internal/docencoding/docencoding.h"
#include "internal/docencoding/tables.h"

namespace quorvel::docencoding {
namespace {

namespace fs = std::filesystem;

const char* const kChromium = "/usr/bin/chromium";

// Big5 pairs where Chromium's decoder departs from the Standard's index
// (measured on Chromium 156): the four pairs that stand for two code points,
// U+00CA or U+00EA followed by a combining mark, come out as a wrong
// character and a lone surrogate. Ours follows the Standard.
const std::set<std::string> kKnownBig5Differences = {"8862", "8864", "88a3", "88a5"};

// One row of the page's input: a TextDecoder label and the cases to decode with it. The position
// in the list is what links a row to its answer, since output line i belongs to lines[i].
struct Line {
  std::string label;
  std::vector<std::string> inputs;  // raw bytes of each case
};

// Reading the bytes as unsigned char gives exactly two digits for each, which the page relies on
// when it cuts the string into pairs.
std::string hexBytes(std::string_view b) {
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::string bytesOf(std::initializer_list<unsigned> v) {
  std::string s;
  for (unsigned b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Builds the rows in three groups: the single-byte and CJK encodings, the four-byte GBK forms, and
// UTF-16. UTF-8 gets no row, and UTF-16 is left out of the first loop because its cases are
// written as code units at the end.
std::vector<Line> buildLines() {
  std::vector<Line> lines;
  for (const auto& label : CanonicalLabels()) {
    if (label == "utf-8" || label == "utf-16le" || label == "utf-16be") continue;
    Codec c;
    // A canonical label can differ from the encoding name the label table gives it, and codecFor
    // is asked by that name. The row keeps the label itself, so both decoders are called with the
    // same one.
    std::string name = label;
    for (std::size_t i = 0; i < tables::kLabelCount; i++)
      if (label == tables::kLabels[i].label) name = tables::kLabels[i].encoding;
    if (!codecFor(name, c)) {
      ADD_FAILURE() << "no codec for " << label;
      continue;
    }
    if (c.family != Family::SingleByte) {
      // One line per lead byte: the lead followed by each possible byte.
      for (unsigned lead = 0x80; lead <= 0xFF; lead++) {
        Line l{label, {}};
        for (unsigned t = 0; t <= 0xFF; t++) l.inputs.push_back(bytesOf({lead, t}));
        // These cases do not depend on the row's lead byte, so they are added to a single row and
        // run once per multi-byte encoding. They go through all the CJK decoders, not just GBK,
        // whose four-byte forms many of them imitate.
        if (lead == 0x81) {  // malformed and truncated tails
          for (auto s : {bytesOf({0x81}), bytesOf({0x81, 0x30}), bytesOf({0x81, 0x30, 0x81}),
                         bytesOf({0x81, 0x30, 0x81, 0x41}), bytesOf({0x81, 0x30, 0x20}),
                         bytesOf({0x81, 0x30, 0xFF, 0x30}), bytesOf({0x81, 0x81, 0x81}), bytesOf({0x81, 0x20, 0x81}),
                         bytesOf({0x41, 0x81}), bytesOf({0xFE, 0x39, 0xFE, 0x39}), bytesOf({0x84, 0x31, 0xA4, 0x39}),
                         bytesOf({0xE3, 0x32, 0x9A, 0x35}), bytesOf({0xE3, 0x32, 0x9A, 0x36}),
                         bytesOf({0x90, 0x30, 0x81, 0x30}), bytesOf({0x84, 0x31, 0xA5, 0x30})})
            l.inputs.push_back(s);
        }
        lines.push_back(std::move(l));
      }
    } else {
      // A single-byte decoder keeps no state between bytes, so one string of all 256 values covers
      // the whole encoding.
      Line l{label, {}};
      std::string all;
      for (unsigned b = 0; b <= 0xFF; b++) all.push_back(static_cast<char>(b));
      l.inputs.push_back(all);
      lines.push_back(std::move(l));
    }
  }
  // Four-byte GBK forms: all of the basic plane, and samples beyond it.
  for (unsigned b1 : {0x81u, 0x82u, 0x83u, 0x84u, 0x85u, 0x8Fu, 0x90u, 0xE3u, 0xE4u, 0xFEu}) {
    // Each row holds 126 third bytes times 10 fourth bytes, 1260 cases; ten first bytes and ten
    // second bytes make 100 such rows.
    for (unsigned b2 = 0x30; b2 <= 0x39; b2++) {
      Line l{"gbk", {}};
      for (unsigned b3 = 0x81; b3 <= 0xFE; b3++)
        for (unsigned b4 = 0x30; b4 <= 0x39; b4++) l.inputs.push_back(bytesOf({b1, b2, b3, b4}));
      lines.push_back(std::move(l));
    }
  }
  for (const char* label : {"utf-16le", "utf-16be"}) {
    bool le = std::string(label) == "utf-16le";
    // Writes 16-bit units in the byte order of the current label: 0x0430 becomes 30 04 for
    // utf-16le and 04 30 for utf-16be.
    auto u = [&](std::initializer_list<unsigned> units) {
      std::string s;
      for (unsigned x : units) {
        unsigned char hi = static_cast<unsigned char>(x >> 8), lo = static_cast<unsigned char>(x & 0xFF);
        s.push_back(static_cast<char>(le ? lo : hi));
        s.push_back(static_cast<char>(le ? hi : lo));
      }
      return s;
    };
    // The cases cover a mark of either order, a doubled mark, lone and paired surrogates, and odd
    // lengths, where the added "x" is half a unit. The empty input becomes an empty field, which
    // the splitting on both sides has to keep.
    lines.push_back({label,
                     {u({0xFEFF, 0x41}), u({0xFFFE, 0x41}), u({0xFEFF, 0xFEFF, 0x41}), u({0x41}) + "x",
                      u({0xD800}), u({0xD800}) + "x", u({0xD800, 0x41}), u({0xDC00, 0x41}), u({0xD83D, 0xDE00}),
                      u({0xD800, 0xD800, 0xDC00}), u({0x0430, 0x0431}), "x", ""}});
  }
  return lines;
}

// Renders our UTF-8 result in the page's own format, hex code points joined by dots, so the two
// can be compared as strings: "A" followed by U+FFFD gives "41.fffd". The text returned for
// invalid UTF-8 cannot equal a browser result, so it shows up as a difference.
std::string codePoints(std::string_view utf8) {
  std::string s;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    int n = nextUTF8(utf8, i, cp);
    if (n == 0) return "invalid-utf8";
    if (!s.empty()) s += '.';
    s += fmt::format("{:x}", static_cast<std::uint32_t>(cp));
    i += static_cast<std::size_t>(n);
  }
  return s;
}

// Keeps empty fields, also at the end: "a  b" gives three parts and "" gives one. An input that
// decodes to nothing would otherwise shift the answers after it.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// Writes one output line per row and a last line with the encoding name of each label, or "-"
// where the constructor throws. Calling decode without the stream option ends the input each time,
// so a cut sequence does not leak into the next case. Spreading the string walks it by code point,
// so a surrogate pair gives one number and a lone surrogate stays visible.
const char* kPageScript = R"JS(
const out = [];
for (const [label, inputs] of lines) {
  const d = new TextDecoder(label);
  out.push(inputs.split(' ').map((h) => {
    const b = new Uint8Array(h.length / 2);
    for (let i = 0; i < b.length; i++) b[i] = parseInt(h.substr(2 * i, 2), 16);
    return [...d.decode(b)].map((c) => c.codePointAt(0).toString(16)).join('.');
  }).join(' '));
}
out.push(labels.map((l) => { try { return new TextDecoder(l).encoding } catch (e) { return '-' } }).join(' '));
document.getElementById('out').textContent = out.join('\n');
)JS";

// Runs Chromium on the page and gives the text of <pre id="out">.
std::string runChromium(const fs::path& dir, const fs::path& page) {
  // The timeout ends a browser that hangs, and the profile lies inside dir so that the caller's
  // cleanup removes it too.
  std::string cmd = fmt::format(
      "timeout 180 {} --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
      "--disable-component-update --disable-sync --user-data-dir={} --dump-dom file://{} 2>/dev/null",
      kChromium, (dir / "profile").string(), page.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string dom;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) dom.append(buf, n);
  ::pclose(p);
  const std::string open = "<pre id=\"out\">";
  auto a = dom.find(open);
  auto b = dom.find("</pre>", a == std::string::npos ? 0 : a);
  // Failures end up as an empty string, which the test reports as no output. The result needs no
  // HTML unescaping, as it holds just hex digits, dots, spaces, line breaks, dashes and encoding
  // names.
  if (a == std::string::npos || b == std::string::npos) return {};
  return dom.substr(a + open.size(), b - a - open.size());
}

TEST(BrowserDecoders, AgreeWithChromiumTextDecoder) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  std::vector<Line> lines = buildLines();
  ASSERT_FALSE(lines.empty());

  char tmpl[] = "/tmp/docenc-browser-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  fs::path page = dir / "decode.html";
  {
    // The enclosing block closes the stream, so the page is fully written before Chromium opens
    // it.
    std::ofstream f(page);
    f << "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><pre id=\"out\"></pre><script>\n";
    f << "const lines = [\n";
    for (const auto& l : lines) {
      f << "['" << l.label << "','";
      for (std::size_t i = 0; i < l.inputs.size(); i++) f << (i ? " " : "") << hexBytes(l.inputs[i]);
      f << "'],\n";
    }
    f << "];\nconst labels = [";
    for (std::size_t i = 0; i < tables::kLabelCount; i++) f << "'" << tables::kLabels[i].label << "',";
    f << "];\n" << kPageScript << "</script></body></html>\n";
  }
  std::string got = runChromium(dir, page);
  std::error_code ec;
  // Removed before the assertions, which may leave the test early; the error code keeps a failed
  // removal from throwing.
  fs::remove_all(dir, ec);
  ASSERT_FALSE(got.empty()) << "no output from chromium";
  auto gotLines = split(got, '\n');
  ASSERT_EQ(gotLines.size(), lines.size() + 1);

  int reported = 0;
  std::set<std::string> big5Seen;
  for (std::size_t i = 0; i < lines.size(); i++) {
    auto browser = split(gotLines[i], ' ');
    ASSERT_EQ(browser.size(), lines[i].inputs.size()) << lines[i].label;
    for (std::size_t k = 0; k < browser.size(); k++) {
      auto ours = Decode(lines[i].label, lines[i].inputs[k]);
      ASSERT_TRUE(ours.has_value());
      std::string mine = codePoints(*ours);
      if (mine == browser[k]) continue;
      std::string input = hexBytes(lines[i].inputs[k]);
      if (lines[i].label == "big5" && kKnownBig5Differences.count(input)) {
        big5Seen.insert(input);
        continue;
      }
      // The counter goes up for each difference, but just the first 40 are printed, so a broken
      // table does not flood the log while the total below stays right.
      if (reported++ < 40)
        ADD_FAILURE() << lines[i].label << " " << input << ": ours " << mine << ", chromium " << browser[k];
    }
  }
  EXPECT_EQ(reported, 0) << "differences in total";
  // The sets must be equal, so an entry that no longer differs fails the test as well.
  EXPECT_EQ(big5Seen, kKnownBig5Differences) << "a known Big5 difference is gone: update the list";

  auto browserLabels = split(gotLines.back(), ' ');
  ASSERT_EQ(browserLabels.size(), tables::kLabelCount);
  for (std::size_t i = 0; i < tables::kLabelCount; i++) {
    std::string want = tables::kLabels[i].encoding;
    if (want == "replacement") want = "-";  // TextDecoder refuses it
    EXPECT_EQ(browserLabels[i], want) << tables::kLabels[i].label;
  }
}

}  // namespace
}  // namespace quorvel::docencoding
