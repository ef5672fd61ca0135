// Feeds arbitrary bytes as the four data files through zt-export in memory,
// as JSON Lines and as CSV, and checks what must always hold: no crash;
// data refused only when it is not plainly in the 4.00 layout, and then
// nothing written; otherwise one JSON line (plain ASCII) and one CSV row
// per review, every file closed, nothing in the directory changed.  When
// the three parallel files hold whole records of the same count, the round
// trip holds: each review's title, review and index fields, decoded from
// the JSON and encoded back as code page 437, laid end to end, give the
// files byte for byte, each field of the CSV is the same field as the
// screen shows it (a NUL as a space, no trailing spaces), and the whole
// latest entries that point at a review come back with it.
//
// Input: byte 0 gives the number of reviews (0 to 40), byte 1 a trailing
// partial review record (bit 7 set: that many bytes less bit 7) and which
// of the other files are there when empty (bits 0 to 2), then three chunks
// each with a two-byte little-endian length (title, index, latest) and last
// the bytes that fill the review records.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/runtime.h"
#include "export/export_program.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace zt;
using fuzz::check;

// Code point to code page 437 byte (-1: none), the decoding table turned
// round; code page 437 reaches nothing above U+FFFF.
const std::vector<int>& cp437_bytes() {
  static const std::vector<int> table = [] {
    std::vector<int> t(0x10000, -1);
    for (int b = 0; b < 256; ++b)
      t[cp437_to_unicode(static_cast<unsigned char>(b))] = b;
    return t;
  }();
  return table;
}

char cp437_byte(char32_t c) {
  check(c < 0x10000 && cp437_bytes()[c] >= 0,
        "a character outside code page 437");
  return static_cast<char>(cp437_bytes()[c]);
}

// Just enough JSON for one line of the export: objects, arrays, strings,
// whole numbers and null.  A string is kept encoded back as code page 437.
struct Json {
  enum Kind { kNull, kNumber, kString, kArray, kObject } kind = kNull;
  long long number = 0;
  std::string text;
  std::vector<Json> items;  // of an array; of an object, its members'
  std::vector<std::string> names;

  const Json& operator[](const std::string& name) const {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return items[i];
    check(false, "a member missing");
    std::abort();
  }
};

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  Json parse_whole() {
    Json value = parse();
    check(at_ == text_.size(), "more after the JSON value");
    return value;
  }

 private:
  char peek() const {
    check(at_ < text_.size(), "JSON cut short");
    return text_[at_];
  }
  char next() {
    char c = peek();
    ++at_;
    return c;
  }
  void expect(char c) { check(next() == c, "unexpected JSON character"); }

  Json parse() {
    Json value;
    char c = next();
    if (c == '{') {
      value.kind = Json::kObject;
      if (peek() == '}') {
        ++at_;
        return value;
      }
      do {
        expect('"');
        std::string name = string_body();
        expect(':');
        value.names.push_back(name);
        value.items.push_back(parse());
      } while ((c = next()) == ',');
      check(c == '}', "object not closed");
    } else if (c == '[') {
      value.kind = Json::kArray;
      if (peek() == ']') {
        ++at_;
        return value;
      }
      do {
        value.items.push_back(parse());
      } while ((c = next()) == ',');
      check(c == ']', "array not closed");
    } else if (c == '"') {
      value.kind = Json::kString;
      value.text = string_body();
    } else if (c == 'n') {
      check(text_.substr(at_, 3) == "ull", "not null");
      at_ += 3;
    } else {
      check(c >= '0' && c <= '9', "not a JSON value");
      value.kind = Json::kNumber;
      value.number = c - '0';
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
        value.number = value.number * 10 + (text_[at_++] - '0');
    }
    return value;
  }

  std::string string_body() {
    std::string bytes;
    for (char c; (c = next()) != '"';) {
      check(c >= 0x20 && c < 0x7f, "JSON not printable ASCII");
      if (c != '\\') {
        bytes += c;
        continue;
      }
      static const std::map<char, char32_t> kEscapes = {
          {'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
          {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
      char e = next();
      if (e == 'u') {
        check(text_.size() - at_ >= 4, "\\u cut short");
        char32_t code = static_cast<char32_t>(
            std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16));
        at_ += 4;
        bytes += cp437_byte(code);
      } else {
        auto found = kEscapes.find(e);
        check(found != kEscapes.end(), "unknown JSON escape");
        bytes += cp437_byte(found->second);
      }
    }
    return bytes;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// UTF-8 text encoded as code page 437.
std::string cp437_of_utf8(std::string_view utf8) {
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char lead = static_cast<unsigned char>(utf8[i]);
    int extra = lead < 0x80 ? 0 : lead < 0xe0 ? 1 : 2;
    char32_t code = extra == 0 ? lead : lead & (extra == 1 ? 0x1f : 0x0f);
    check(i + extra < utf8.size(), "UTF-8 cut short");
    for (int k = 1; k <= extra; ++k)
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    bytes += cp437_byte(code);
    i += 1 + extra;
  }
  return bytes;
}

// RFC 4180 rows of fields, each row ended by CR LF.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '"') {
      for (++at;; ++at) {
        check(at < text.size(), "CSV quote not closed");
        if (text[at] != '"') {
          field += text[at];
        } else if (at + 1 < text.size() && text[at + 1] == '"') {
          field += '"';
          ++at;
        } else {
          break;
        }
      }
      ++at;
    } else {
      while (at < text.size() && text[at] != ',' && text[at] != '\r')
        field += text[at++];
    }
    rows.back().push_back(field);
    field.clear();
    check(at < text.size(), "CSV row not ended");
    if (text[at] == ',') {
      ++at;
      continue;
    }
    check(text.substr(at, 2) == "\r\n", "CSV row not ended by CR LF");
    at += 2;
    if (at < text.size()) rows.emplace_back();
  }
  return rows;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    check(end != std::string::npos, "JSON line not ended");
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

struct Export {
  int status;
  std::string output;
};

Export run(MemoryFileSystem& fs, ExportFormat format) {
  ScreenModel screen;
  ScriptedKeyboard keys;
  std::ostringstream errors;
  Runtime rt(fs, screen, keys, errors);
  MemoryOutput out;
  int status = run_export(rt, format, out);
  check(status == kExitDone || status == kExitFailed, "exit status");
  check(out.finished() == (status == kExitDone), "output finished");
  check(out.abandoned() == (status != kExitDone), "output abandoned");
  check(fs.open_handles() == 0, "files left open");
  check(screen.prints() == 0, "the screen written");
  return {status, out.bytes()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzz::Reader in{data, size};
  int reviews = in.byte() % 41;
  int flags = in.byte();
  std::size_t tail = (flags & 0x80) ? (flags & 0x7f) : 0;
  std::string title = in.chunk();
  std::string index = in.chunk();
  std::string latest = in.chunk();
  std::string fill = in.rest();
  if (fill.empty()) fill.assign(1, '\0');

  // The fill bytes cycled over the records, starting further on in each.
  std::string review;
  for (std::size_t i = 0; i < reviews * std::size_t{kReviewLength} + tail; ++i)
    review += fill[(i + i / kReviewLength) % fill.size()];

  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", review);
  if (!title.empty() || (flags & 1)) fs.put("TITLE.ZTF", title);
  if (!index.empty() || (flags & 2)) fs.put("INDEX.ZTF", index);
  if (!latest.empty() || (flags & 4)) fs.put("LATEST.ZTF", latest);
  auto before = fs.snapshot();

  Export json = run(fs, ExportFormat::kJsonLines);
  Export csv = run(fs, ExportFormat::kCsv);
  check(fs.snapshot() == before, "the directory changed");
  check(json.status == csv.status, "the formats disagree on the data");
  // Records past the last review are refused, as zt-sort refuses them.
  bool works = check_current_layout(review.size(), index.size()).works() &&
               !extra_records(true, review.size() / kReviewLength,
                              index.size(), title.size());
  check((json.status == kExitDone) == works, "refused without cause");
  if (json.status != kExitDone) {
    check(json.output.empty() && csv.output.empty(), "output from a refusal");
    return 0;
  }

  std::size_t n = review.size() / kReviewLength;
  std::vector<std::string> lines = lines_of(json.output);
  check(lines.size() == n, "a JSON line a review");
  check(csv.output.compare(0, 3, "\xef\xbb\xbf") == 0, "no byte-order mark");
  std::vector<std::vector<std::string>> rows =
      parse_csv(std::string_view(csv.output).substr(3));
  check(rows.size() == n + 1, "a CSV row a review, after the header");
  for (const auto& row : rows) check(row.size() == rows[0].size(), "columns");

  std::vector<Json> parsed;
  for (const std::string& line : lines)
    parsed.push_back(JsonParser(line).parse_whole());
  for (std::size_t r = 0; r < n; ++r)
    check(parsed[r]["record"].number == static_cast<long long>(r + 1),
          "record numbers in order");

  if (index.size() != n * kIndexLength || title.size() != n * kTitleLength)
    return 0;
  // The round trip, in both formats.
  std::map<long long, std::size_t> entries_of;  // review -> latest entries
  // Whole entries only: a partial last one points at no review.
  for (int e = 1; e <= kLatestEntries &&
                  static_cast<std::size_t>(e) * kLatestLength <= latest.size();
       ++e) {
    std::string stored =
        fuzz::record(latest, static_cast<std::size_t>(e), kLatestLength);
    ++entries_of[text_number(stored.substr(kLatestTextWidth))];
  }
  std::string review_back, index_back, title_back;
  for (std::size_t r = 0; r < n; ++r) {
    const Json& line = parsed[r];
    const std::vector<std::string>& row = rows[r + 1];
    // Column `column` of the CSV row is `stored` as the screen shows it.
    auto check_csv = [&](std::size_t column, const std::string& stored) {
      std::string shown = stored;
      for (char& c : shown) c = c == '\0' ? ' ' : c;
      shown.erase(shown.find_last_not_of(' ') + 1);
      check(cp437_of_utf8(row[column]) == shown, "a CSV field as shown");
    };
    title_back += line["title"].text;
    check_csv(1, line["title"].text);
    for (int f = 1; f <= kReviewFieldCount; ++f) {
      review_back += line["review_" + std::to_string(f)].text;
      check_csv(1 + f, line["review_" + std::to_string(f)].text);
    }
    for (int f = 1; f <= kIndexFieldCount; ++f) {
      index_back += line["index_" + std::to_string(f)].text;
      check_csv(1 + kReviewFieldCount + f,
                line["index_" + std::to_string(f)].text);
    }
    check(line["latest"].items.size() ==
              entries_of[static_cast<long long>(r + 1)],
          "a latest entry left out");
    for (const Json& entry : line["latest"].items) {
      long long e = entry["entry"].number;
      check(e >= 1 && e <= kLatestEntries, "latest entry number");
      std::string stored =
          fuzz::record(latest, static_cast<std::size_t>(e), kLatestLength);
      check(entry["text"].text == stored.substr(0, kLatestTextWidth),
            "latest text");
      check(text_number(stored.substr(kLatestTextWidth)) ==
                static_cast<long long>(r + 1),
            "a latest entry with a review it does not point at");
    }
  }
  check(review_back == review, "review round trip");
  check(index_back == index, "index round trip");
  check(title_back == title, "title round trip");
  return 0;
}
