#include "import/import_program.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/records.h"
#include "export/export_program.h"
#include "import/csv_reader.h"
#include "import/json_line.h"

namespace zt {

const ProgramInfo kImportProgram{
    "zt-import",
    "[DIR]",
    "Write the reviews that zt-export wrote out (and that may have been\n"
    "edited since) into the database in DIR (default: the current\n"
    "directory): one record of REVIEW.ZTF, INDEX.ZTF and TITLE.ZTF per line\n"
    "or row, in the input's order, each field encoded as the PC's code page\n"
    "437 and padded as the programs store it, and LATEST.ZTF with its\n"
    "entries following their reviews by their record members.\n"
    "\n"
    "The whole input is checked first: every problem is reported with its\n"
    "line, member and column, and nothing is written unless the whole input\n"
    "is good.  A directory without a database gets the four files; a\n"
    "database there is replaced only with --replace, as one step, the way\n"
    "zt-sort replaces the files.\n"
    "\n"
    "      --format=FORMAT  jsonl (JSON Lines, the default) or csv, as\n"
    "                       zt-export writes them\n"
    "      --input=FILE     read FILE instead of standard input (- is\n"
    "                       standard input)\n"
    "      --latest=FILE    the whole latest list that zt-export --latest\n"
    "                       wrote: LATEST.ZTF comes from it (without it, from\n"
    "                       the reviews' latest members, or for CSV with\n"
    "                       --replace from the list DIR holds)\n"
    "      --replace        replace the database DIR holds\n"
    "      --ignore-changes replace it even when its files changed since the\n"
    "                       export that --latest recorded\n"
    "      --dry-run        change nothing: say what a run would do, which\n"
    "                       files it would write, and exit with its status\n"
    "      --quiet          no summary line after the import\n"
    "      --help           display this help and exit\n"
    "      --version        output version information and exit\n"
    "      --               end of options: what follows is DIR, even if it\n"
    "                       begins with '-'\n"
    "\n"
    "Exit status:\n"
    "    0  imported\n"
    "    1  the input or the directory was refused (a problem in the input, a\n"
    "       database there without --replace, files changed since the\n"
    "       export, a data file held, write-protected or linked, a run at\n"
    "       work), or the database could not be written\n"
    "    2  bad usage, DIR cannot be used, the input cannot be read, or the\n"
    "       input or another descriptor is a file of the database\n"
    "  130  interrupted (SIGINT, Ctrl-C); the temporaries are removed\n"
    "  143  terminated (SIGTERM); the temporaries are removed\n",
    {"--replace", "--ignore-changes", "--dry-run", "--quiet"},
    {{"--format", {"jsonl", "csv"}}, {"--input", {}}, {"--latest", {}}},
};

namespace {

constexpr std::size_t kLatest = 3;  // in kDataFiles
constexpr std::array<std::string_view, 4> kDataFiles{kReviewFile, kIndexFile,
                                                     kTitleFile, kLatestFile};
constexpr std::array<std::string_view, 4> kTempFiles{kReviewTemp, kIndexTemp,
                                                     kTitleTemp, kLatestTemp};

// So many problems are shown one by one; the rest are counted.
constexpr std::size_t kShownProblems = 25;
// An entry number a latest list may hold: a gap is filled, so the number
// is the list's length.
constexpr std::int64_t kMostLatestEntries = 32767;
constexpr int kFirstBodyField = 10;

// ------------------------------------------------------------ members

// The members of a review, in the export's order.
enum Member : int {
  kRecordMember = 0,
  kTitleMember = 1,
  kFirstReviewMember = 2,  // review_1; review_k is 1 + k
  kFirstIndexMember = kFirstReviewMember + kReviewFieldCount,  // index_1
  kBodyMember = kFirstIndexMember + kIndexFieldCount,
  kLatestMember,
  kMemberCount,
};
constexpr int review_member(int field) {
  return kFirstReviewMember + field - 1;
}
constexpr int index_member(int field) { return kFirstIndexMember + field - 1; }

const std::vector<std::string>& member_names() {
  static const std::vector<std::string> names = export_column_names();
  return names;
}

// Looked up some forty times a line: the numbered names by their number.
std::optional<int> member_of(std::string_view name) {
  auto numbered = [&](std::string_view prefix, int first,
                      int count) -> std::optional<int> {
    std::string_view digits = name.substr(prefix.size());
    int n = 0;
    if (digits.empty() || digits.size() > 2 || digits[0] == '0')
      return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > count) return std::nullopt;
    return first + n - 1;
  };
  if (name.starts_with("review_"))
    return numbered("review_", kFirstReviewMember, kReviewFieldCount);
  if (name.starts_with("index_"))
    return numbered("index_", kFirstIndexMember, kIndexFieldCount);
  for (int m : {kRecordMember, kTitleMember, kBodyMember, kLatestMember}) {
    if (name == member_names()[m]) return m;
  }
  return std::nullopt;
}

constexpr std::array<int, kReviewFieldCount> kReviewOffsets =
    field_offsets(kReviewWidths);
constexpr std::array<int, kIndexFieldCount> kIndexOffsets =
    field_offsets(kIndexWidths);

// ------------------------------------------------------------ problems

// What is wrong with the input, one line each, the first ones shown.
class Problems {
 public:
  // A problem found on line `line` (0: of no line).
  void add(std::string text, std::size_t line = 0) {
    if (shown_.size() < kShownProblems) {
      shown_.push_back(std::move(text));
      lines_.push_back(line);
    }
    ++count_;
  }
  // Problems found elsewhere and not shown, counted.
  void count_more(std::size_t n) { count_ += n; }
  std::size_t count() const { return count_; }
  bool any() const { return count_ != 0; }
  const std::vector<std::string>& shown() const { return shown_; }
  std::size_t line_of(std::size_t i) const { return lines_[i]; }
  void clear() {
    shown_.clear();
    lines_.clear();
    count_ = 0;
  }

 private:
  std::vector<std::string> shown_;
  std::vector<std::size_t> lines_;
  std::size_t count_ = 0;
};

std::string where(std::string_view source, std::size_t line,
                  std::size_t column = 0) {
  std::string text = std::string(source) + "line " + std::to_string(line);
  if (column != 0) text += ", column " + std::to_string(column);
  return text;
}

// ------------------------------------------------------------ text

std::string code_point_name(char32_t c) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text = "U+";
  int width = c > 0xFFFF ? 6 : 4;
  for (int shift = 4 * (width - 1); shift >= 0; shift -= 4)
    text += digits[(c >> shift) & 15];
  return text;
}

// What stands in the way of encoding a text as code page 437.
struct NotEncoded {
  std::size_t character = 0;  // from 1
  bool invalid_utf8 = false;
  char32_t code_point = 0;
};

// The bytes from `at` on that are ASCII, eight at a time where it can.
std::size_t ascii_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  for (; end + 8 <= text.size(); end += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + end, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80)
    ++end;
  return end - at;
}

// UTF-8 `text` as code page 437, appended to `out`.  Nearly all of it is
// ASCII, which stands for itself and is copied a run at a time.
std::optional<NotEncoded> encode_cp437(std::string_view text,
                                       std::string& out) {
  auto character_at = [&](std::size_t at) {
    std::size_t characters = 1;
    for (std::size_t i = 0; i < at; ++i)
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++characters;
    return characters;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t run = ascii_run(text, i);
    out.append(text.data() + i, run);
    i += run;
    if (i == text.size()) break;
    auto byte = static_cast<unsigned char>(text[i]);
    int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
    if (length == 0 || byte > 0xF4 || i + length > text.size())
      return NotEncoded{character_at(i), true, 0};
    char32_t c = byte & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      auto more = static_cast<unsigned char>(text[i + k]);
      if ((more & 0xC0) != 0x80) return NotEncoded{character_at(i), true, 0};
      c = (c << 6) | (more & 0x3F);
    }
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      return NotEncoded{character_at(i), true, 0};
    int b = unicode_to_cp437(c);
    if (b < 0) return NotEncoded{character_at(i), false, c};
    out += static_cast<char>(b);
    i += length;
  }
  return std::nullopt;
}

// The text without its trailing spaces: most of a field is padding, which
// is passed over eight bytes at a time.
std::string_view without_trailing_spaces(std::string_view text) {
  constexpr std::uint64_t kSpaces = 0x2020202020202020ull;
  std::size_t end = text.size();
  for (; end >= 8; end -= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + end - 8, sizeof word);
    if (word != kSpaces) break;
  }
  while (end > 0 && text[end - 1] == ' ') --end;
  return text.substr(0, end);
}

// Whether `body` is the body of `review` as zt-export makes it of fields
// 10 to 24: each without its trailing spaces, a line feed before each but
// the first, no empty lines at the end.
bool same_body(std::string_view body, std::string_view review) {
  std::size_t at = 0;
  std::size_t line_feeds = 0;  // before the next line that is not empty
  for (int f = kFirstBodyField; f <= kReviewFieldCount; ++f) {
    std::string_view line =
        review.substr(kReviewOffsets[f - 1], kReviewWidths[f - 1]);
    line = without_trailing_spaces(line);
    if (f > kFirstBodyField) ++line_feeds;
    if (line.empty()) continue;
    for (; line_feeds > 0; --line_feeds, ++at) {
      if (at >= body.size() || body[at] != '\n') return false;
    }
    if (body.substr(at, line.size()) != line) return false;
    at += line.size();
  }
  return at == body.size();
}

// ------------------------------------------------------------ a review given

// A member as a line or row gives it.
struct Given {
  bool present = false;
  bool null = false;
  std::string_view text;    // UTF-8 (strings), or a number's digits (CSV)
  std::int64_t number = 0;  // record (JSON)
  // Where it is: JSON, the byte offset of its member in the line (the
  // column is worked out only for a problem); CSV, its column.
  std::size_t column = 0;
  int csv_field = 0;   // CSV: which field of the row (from 1); JSON: 0
  bool wrong = false;  // of the wrong kind, said already
};

struct GivenEntry {
  std::int64_t entry = 0;
  std::string_view text;
  std::size_t column = 0;
};

struct GivenReview {
  std::size_t line = 0;
  std::string_view text;  // JSON: the line as it was, for its columns
  std::array<Given, kMemberCount> members;
  std::vector<GivenEntry> latest;
  bool latest_null = false;
};

// Reviews accepted from a stretch of the input, in its order, each good on
// its own; whether its record was given before, and whether there is room
// for it, is for Reviews::take to say.
struct Accepted {
  std::string review, index, title;  // the records, end to end
  struct Item {
    std::size_t line = 0;
    std::optional<std::int64_t> record;
    std::string record_where;  // "line 4, column 2: record"
    bool null_title = false, null_index = false;
    std::size_t entries_end = 0;  // its latest entries end here in `entries`
  };
  std::vector<Item> items;
  struct Entry {
    std::int64_t entry;
    std::string text;  // 64 bytes
  };
  std::vector<Entry> entries;
  bool any_latest = false;
  Problems problems;  // of the stretch, in the order of its lines

  void clear() {
    review.clear();
    index.clear();
    title.clear();
    items.clear();
    entries.clear();
    any_latest = false;
    problems.clear();
  }
};

// The reviews accepted so far, as the records they become.
struct Reviews {
  // A stretch's reviews numbered on from those before, its problems and
  // theirs among `problems`, in the order of the lines.
  void take(Accepted& a, Problems& problems, std::string_view source) {
    std::size_t next = 0;
    auto problems_to = [&](std::size_t line) {
      for (;
           next < a.problems.shown().size() && a.problems.line_of(next) <= line;
           ++next)
        problems.add(a.problems.shown()[next], a.problems.line_of(next));
    };
    std::size_t entry = 0;
    for (std::size_t i = 0; i < a.items.size(); ++i) {
      const Accepted::Item& item = a.items[i];
      problems_to(item.line);
      const std::size_t entries_begin = entry;
      entry = item.entries_end;
      if (count >= static_cast<std::int64_t>(kMaxRecordCount)) {
        if (count == static_cast<std::int64_t>(kMaxRecordCount)) {
          problems.add(where(source, item.line) + ": more than " +
                           std::to_string(kMaxRecordCount) +
                           " reviews, which the database cannot count",
                       item.line);
        }
        ++count;
        continue;
      }
      const std::int64_t position = ++count;
      if (item.record) {
        auto [it, fresh] =
            by_record.try_emplace(*item.record, position, item.line);
        if (!fresh) {
          problems.add(item.record_where + " is " +
                           std::to_string(*item.record) + ", as on line " +
                           std::to_string(it->second.second) +
                           " (a review's record is given once)",
                       item.line);
          continue;
        }
      }
      if (problems.any()) continue;  // nothing is written: kept no more
      if (item.null_title) null_titles.push_back(item.line);
      if (item.null_index) null_indexes.push_back(item.line);
      for (std::size_t e = entries_begin; e < item.entries_end; ++e) {
        latest.push_back(
            {a.entries[e].entry, a.entries[e].text, position, item.line});
      }
    }
    problems_to(static_cast<std::size_t>(-1));
    problems.count_more(a.problems.count() - a.problems.shown().size());
    any_latest = any_latest || a.any_latest;
    // With a problem anywhere nothing is written, and nothing need be kept;
    // otherwise every review of the stretch was taken, and its records go
    // to the end of the files as they are.
    if (problems.any()) return;
    // What each file will hold, summed up here while the helpers take the
    // next lines apart, rather than as the file is written.
    sums[0].add(a.review);
    sums[1].add(a.index);
    sums[2].add(a.title);
    review.push_back(std::move(a.review));
    index.push_back(std::move(a.index));
    title.push_back(std::move(a.title));
  }

  std::int64_t count = 0;
  // The records, end to end, in pieces.
  std::vector<std::string> review, index, title;
  std::array<Checksum, 3> sums;  // of review, index and title
  // Where each record member was given, by its value: its review's
  // position (from 1) and line.
  std::unordered_map<std::int64_t, std::pair<std::int64_t, std::size_t>>
      by_record;
  struct Entry {
    std::int64_t entry;
    std::string text;  // 64 bytes
    std::int64_t position;
    std::size_t line;
  };
  std::vector<Entry> latest;  // the latest members
  bool any_latest = false;
  std::vector<std::size_t> null_titles, null_indexes;  // lines
};

// Turns what a line or row gave into records, or into problems.
class Acceptor {
 public:
  // `crlf_bodies`: a body's CR LF is a line end (CSV, which a program may
  // have saved again with CR LF line ends, inside its fields too).
  Acceptor(std::string_view source, bool crlf_bodies = false)
      : source_(source), crlf_bodies_(crlf_bodies) {}

  // The review into `out`, or its problems into out.problems.
  void accept(const GivenReview& given, Accepted& out) {
    out_ = &out;
    const std::size_t before = out.problems.count();
    line_ = given.line;
    text_ = given.text;
    review_.assign(kReviewLength, ' ');
    index_.assign(kIndexLength, ' ');
    title_.assign(kTitleLength, ' ');

    const Given& record = given.members[kRecordMember];
    std::optional<std::int64_t> record_number;
    if (record.present && !record.null) {
      if (record.number < 1) {
        problem(record, "record",
                "is not a record number (a whole number "
                "from 1)");
      } else {
        record_number = record.number;
      }
    }

    const Given& title = given.members[kTitleMember];
    if (required(given, kTitleMember)) {
      if (title.null) {
        title_.assign(kTitleLength, '\0');
      } else {
        store(title, "title", kTitleLength, title_.data());
      }
    }
    for (int f = 1; f < kFirstBodyField; ++f) {
      const int m = review_member(f);
      if (required(given, m) && !not_null(given.members[m], m)) continue;
      if (given.members[m].present && !given.members[m].null)
        store(given.members[m], member_names()[m], kReviewWidths[f - 1],
              review_.data() + kReviewOffsets[f - 1]);
    }
    body(given);
    int null_index = 0, present_index = 0;
    for (int f = 1; f <= kIndexFieldCount; ++f) {
      const int m = index_member(f);
      if (!required(given, m)) continue;
      ++present_index;
      if (given.members[m].null) {
        ++null_index;
        continue;
      }
      store(given.members[m], member_names()[m], kIndexWidths[f - 1],
            index_.data() + kIndexOffsets[f - 1]);
    }
    if (null_index != 0 && null_index != present_index) {
      problem_at_line(
          "index_1, index_2 and index_3 are null together (the review has "
          "no record in INDEX.ZTF) or not at all");
    } else if (null_index != 0) {
      index_.assign(kIndexLength, '\0');
    }
    latest(given);

    if (out.problems.count() != before) return;
    Accepted::Item item;
    item.line = line_;
    item.record = record_number;
    if (record_number) item.record_where = where_of(record) + ": record";
    item.null_title = title.null;
    item.null_index = null_index != 0;
    for (GivenEntry& e : entries_)
      out.entries.push_back({e.entry, entry_text(e)});
    item.entries_end = out.entries.size();
    out.items.push_back(std::move(item));
    out.review += review_;
    out.index += index_;
    out.title += title_;
  }

 private:
  std::string label(const Given& g, std::string_view member) const {
    if (g.csv_field == 0) return std::string(member);
    return "column " + std::to_string(g.csv_field) + " (" +
           std::string(member) + ")";
  }

  std::string where_of(const Given& g) const {
    return where(source_, line_,
                 text_.empty() ? g.column : JsonLine::column(text_, g.column));
  }
  void problem(const Given& g, std::string_view member,
               const std::string& text) {
    out_->problems.add(where_of(g) + ": " + label(g, member) + " " + text,
                       line_);
  }
  void problem_at_line(const std::string& text) {
    out_->problems.add(where(source_, line_) + ": " + text, line_);
  }

  bool required(const GivenReview& given, int m) {
    if (given.members[m].wrong) return false;
    if (given.members[m].present) return true;
    problem_at_line(member_names()[m] + " is missing");
    return false;
  }
  bool not_null(const Given& g, int m) {
    if (!g.null) return true;
    problem(g, member_names()[m],
            "is null, which only a title or index "
            "member may be");
    return false;
  }

  // The text encoded into `width` bytes at `out`, padded with spaces as
  // store_field pads; false, with the problem said, when it does not fit.
  bool encode(const Given& g, std::string_view member, std::string_view text,
              std::size_t width, std::string& out, std::string_view what = {}) {
    out.clear();
    if (std::optional<NotEncoded> not_encoded = encode_cp437(text, out)) {
      if (not_encoded->invalid_utf8) {
        problem(g, member,
                std::string(what) + "is not UTF-8 (character " +
                    std::to_string(not_encoded->character) + ")");
      } else {
        problem(g, member,
                std::string(what) + "holds " +
                    code_point_name(not_encoded->code_point) + " (character " +
                    std::to_string(not_encoded->character) +
                    "), which code page 437 lacks");
      }
      return false;
    }
    if (out.size() > width) {
      std::size_t characters = 0;
      for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
      problem(g, member,
              std::string(what) + "is " + std::to_string(characters) +
                  " characters long, and the field holds " +
                  std::to_string(width));
      return false;
    }
    out.resize(width, ' ');
    return true;
  }
  void store(const Given& g, std::string_view member, std::size_t width,
             char* at) {
    if (g.wrong) return;
    // Nearly every field is ASCII that fits: it stands for itself, before
    // the spaces already there.
    if (g.text.size() <= width && ascii_run(g.text, 0) == g.text.size()) {
      std::memcpy(at, g.text.data(), g.text.size());
      return;
    }
    if (encode(g, member, g.text, width, scratch_))
      std::memcpy(at, scratch_.data(), width);
  }

  // Fields 10 to 24, or the body in their place.
  void body(const GivenReview& given) {
    const Given& body = given.members[kBodyMember];
    int fields_given = 0;
    for (int f = kFirstBodyField; f <= kReviewFieldCount; ++f)
      fields_given += given.members[review_member(f)].present ? 1 : 0;
    const bool body_given = body.present && !body.null;
    if (!body_given || fields_given != 0) {
      if (fields_given != kBodyFieldCount) {
        for (int f = kFirstBodyField; f <= kReviewFieldCount; ++f) {
          if (!given.members[review_member(f)].present)
            problem_at_line(member_names()[review_member(f)] + " is missing" +
                            (body_given ? " (give review_10 to review_24 "
                                          "all, or body in their place)"
                                        : ""));
        }
        return;
      }
      for (int f = kFirstBodyField; f <= kReviewFieldCount; ++f) {
        const int m = review_member(f);
        if (!not_null(given.members[m], m)) continue;
        store(given.members[m], member_names()[m], kReviewWidths[f - 1],
              review_.data() + kReviewOffsets[f - 1]);
      }
      if (!body_given) return;
      std::string text;
      if (std::optional<NotEncoded> not_encoded =
              encode_cp437(body.text, text)) {
        problem(body, "body",
                not_encoded->invalid_utf8
                    ? "is not UTF-8"
                    : "holds " + code_point_name(not_encoded->code_point) +
                          ", which code page 437 lacks");
        return;
      }
      if (!same_body(text, review_) &&
          !(crlf_bodies_ && same_body(lf_line_ends(text), review_))) {
        problem(body, "body",
                "and review_10 to review_24 disagree: give one of them (the "
                "body's lines are fields 10 to 24 without their trailing "
                "spaces)");
      }
      return;
    }
    std::string text;
    if (std::optional<NotEncoded> not_encoded = encode_cp437(body.text, text)) {
      problem(body, "body",
              not_encoded->invalid_utf8
                  ? "is not UTF-8"
                  : "holds " + code_point_name(not_encoded->code_point) +
                        ", which code page 437 lacks");
      return;
    }
    if (crlf_bodies_) text = lf_line_ends(text);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
      std::size_t end = text.find('\n', start);
      lines.push_back(std::string_view(text).substr(
          start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (lines.size() > static_cast<std::size_t>(kBodyFieldCount)) {
      problem(body, "body",
              "has " + std::to_string(lines.size()) + " lines, and fields " +
                  std::to_string(kFirstBodyField) + " to " +
                  std::to_string(kReviewFieldCount) + " hold " +
                  std::to_string(kBodyFieldCount));
      return;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const int f = kFirstBodyField + static_cast<int>(i);
      if (lines[i].size() > static_cast<std::size_t>(kBodyFieldWidth)) {
        problem(body, "body",
                "line " + std::to_string(i + 1) + " is " +
                    std::to_string(lines[i].size()) + " characters long, and " +
                    member_names()[review_member(f)] + " holds " +
                    std::to_string(kBodyFieldWidth));
        continue;
      }
      std::memcpy(review_.data() + kReviewOffsets[f - 1], lines[i].data(),
                  lines[i].size());
    }
  }

  void latest(const GivenReview& given) {
    entries_.clear();
    const Given& latest = given.members[kLatestMember];
    if (!required(given, kLatestMember)) return;
    if (given.latest_null) {
      problem(latest, "latest", "is null (an empty list is [])");
      return;
    }
    for (const GivenEntry& e : given.latest) {
      Given at;
      at.column = e.column;
      at.csv_field = latest.csv_field;
      if (e.entry < 1 || e.entry > kMostLatestEntries) {
        problem(at, "latest",
                "entry " + std::to_string(e.entry) +
                    " is not an entry "
                    "number from 1 to " +
                    std::to_string(kMostLatestEntries));
        continue;
      }
      std::string text;
      if (!encode(at, "latest", e.text, kLatestTextWidth, text,
                  "entry " + std::to_string(e.entry) + ": text "))
        continue;
      entries_.push_back(e);
    }
    out_->any_latest = out_->any_latest || !given.latest.empty();
  }

  std::string entry_text(const GivenEntry& e) {
    std::string text;
    encode_cp437(e.text, text);
    text.resize(kLatestTextWidth, ' ');
    return text;
  }

  static std::string lf_line_ends(std::string_view text) {
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        continue;
      lf += text[i];
    }
    return lf;
  }

  Accepted* out_ = nullptr;
  std::string source_;
  bool crlf_bodies_;
  std::size_t line_ = 0;
  std::string_view text_;
  std::string review_, index_, title_, scratch_;
  std::vector<GivenEntry> entries_;
};

// ------------------------------------------------------------ JSON Lines

// The input cut into lines, read in large pieces.
class LineReader {
 public:
  explicit LineReader(Input& input) : input_(input), buffer_(kPiece, '\0') {}

  // The next line without its line feed; false at the end.
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      if (start_ == end_) {
        if (ended_) return !line.empty() || pending_;
        end_ = input_.read(buffer_.data(), buffer_.size());
        start_ = 0;
        if (end_ == 0) {
          ended_ = true;
          const bool had = !line.empty() || pending_;
          pending_ = false;
          return had;
        }
      }
      const char* from = buffer_.data() + start_;
      const void* lf = std::memchr(from, '\n', end_ - start_);
      if (lf == nullptr) {
        line.append(from, end_ - start_);
        start_ = end_;
        pending_ = true;
        continue;
      }
      std::size_t n = static_cast<const char*>(lf) - from;
      line.append(from, n);
      start_ += n + 1;
      pending_ = false;
      ++number_;
      return true;
    }
  }
  // The number of the line just read.
  std::size_t number() const { return ended_ ? number_ + 1 : number_; }

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  Input& input_;
  std::string buffer_;
  std::size_t start_ = 0, end_ = 0;
  bool ended_ = false;
  bool pending_ = false;
  std::size_t number_ = 0;
};

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Each line of JSON Lines parsed into `line` and given to `use` with its
// number and its text as it was: a byte-order mark at the start (as some
// Windows programs write UTF-8) is skipped, blank lines are passed over,
// and a line that is not JSON is a problem.
template <typename Use>
void parse_json_lines(Input& input, JsonLine& line, Problems& problems,
                      std::string_view source, Use use) {
  LineReader lines(input);
  std::string text, copy;
  std::size_t number = 0;
  while (lines.next(text)) {
    ++number;
    if (number == 1 && text.starts_with("\xef\xbb\xbf")) text.erase(0, 3);
    if (blank(text)) continue;
    copy = text;
    if (!line.parse(text)) {
      problems.add(
          where(source, number, JsonLine::column(copy, line.error_offset())) +
          ": " + line.error());
      continue;
    }
    use(number, std::string_view(copy));
  }
}

// A JSON line's review into what it gives, and on into records.  Each
// thread that reads lines has one.
class JsonReviewer {
 public:
  explicit JsonReviewer(std::string_view source)
      : acceptor_(source), source_(source) {}

  // Line `number`, the `size` bytes at `text` (taken apart in place, the
  // byte after them too), into `out`.
  void review(std::size_t number, char* text, std::size_t size, Accepted& out) {
    out_ = &out;
    copy_.assign(text, size);
    if (!line_.parse(text, size)) {
      out.problems.add(where(source_, number,
                             JsonLine::column(copy_, line_.error_offset())) +
                           ": " + line_.error(),
                       number);
      return;
    }
    given(number, copy_);
  }

 private:
  void problem(std::size_t number, std::string_view copy, std::size_t offset,
               const std::string& text) {
    out_->problems.add(
        where(source_, number, JsonLine::column(copy, offset)) + ": " + text,
        number);
  }

  static std::string kind_name(JsonLine::Node::Kind kind) {
    switch (kind) {
      case JsonLine::Node::Kind::kNull:
        return "null";
      case JsonLine::Node::Kind::kBool:
        return "true or false";
      case JsonLine::Node::Kind::kInteger:
      case JsonLine::Node::Kind::kNumber:
        return "a number";
      case JsonLine::Node::Kind::kString:
        return "a string";
      case JsonLine::Node::Kind::kObject:
        return "an object";
      case JsonLine::Node::Kind::kArray:
        return "an array";
    }
    return {};
  }

  void given(std::size_t number, std::string_view copy) {
    using Kind = JsonLine::Node::Kind;
    GivenReview review;
    review.line = number;
    review.text = copy;
    const JsonLine::Node& root = line_.node(line_.root());
    if (root.kind != Kind::kObject) {
      problem(number, copy, root.offset,
              "a review is a JSON object, not " + kind_name(root.kind));
      return;
    }
    for (int i = line_.first_child(line_.root()); i >= 0; i = line_.next(i)) {
      const JsonLine::Node& n = line_.node(i);
      std::optional<int> m = member_of(n.key);
      if (!m) {
        problem(number, copy, n.key_offset,
                "unknown member \"" + std::string(n.key) + "\"");
        continue;
      }
      Given& g = review.members[*m];
      if (g.present) {
        problem(number, copy, n.key_offset,
                std::string(n.key) + " is given twice");
        g.wrong = true;
        continue;
      }
      g.present = true;
      g.column = n.key_offset;
      auto expect = [&](std::string_view what) {
        problem(number, copy, n.key_offset,
                std::string(n.key) + " is " + kind_name(n.kind) + ", not " +
                    std::string(what));
        g.wrong = true;
      };
      if (*m == kRecordMember) {
        if (n.kind == Kind::kNull) {
          g.null = true;
        } else if (n.kind == Kind::kInteger && !n.integer_too_big) {
          g.number = n.integer;
        } else if (n.kind == Kind::kInteger) {
          g.number = 0;
        } else {
          expect("a whole number");
        }
      } else if (*m == kLatestMember) {
        if (n.kind == Kind::kNull) {
          review.latest_null = true;
        } else if (n.kind != Kind::kArray) {
          expect("an array of entries");
        } else if (!entries(number, copy, i, review.latest)) {
          g.wrong = true;
        }
      } else if (n.kind == Kind::kString) {
        g.text = n.text;
      } else if (n.kind == Kind::kNull) {
        g.null = true;
      } else {
        expect("a string");
      }
    }
    // The rest is still looked at, so that every problem of the line is said
    // at once.
    acceptor_.accept(review, *out_);
  }

  bool entries(std::size_t number, std::string_view copy, int array,
               std::vector<GivenEntry>& out) {
    using Kind = JsonLine::Node::Kind;
    bool good = true;
    for (int i = line_.first_child(array); i >= 0; i = line_.next(i)) {
      const JsonLine::Node& e = line_.node(i);
      if (e.kind != Kind::kObject) {
        problem(number, copy, e.offset,
                "latest: an entry is an object {\"entry\":N,\"text\":\"...\"}, "
                "not " +
                    kind_name(e.kind));
        good = false;
        continue;
      }
      GivenEntry entry;
      entry.column = e.offset;
      bool has_entry = false, has_text = false;
      for (int j = line_.first_child(i); j >= 0; j = line_.next(j)) {
        const JsonLine::Node& m = line_.node(j);
        bool& seen = m.key == "entry" ? has_entry : has_text;
        if (m.key != "entry" && m.key != "text") {
          problem(number, copy, m.key_offset,
                  "latest: unknown member \"" + std::string(m.key) +
                      "\" of an entry");
          good = false;
        } else if (seen) {
          problem(
              number, copy, m.key_offset,
              "latest: " + std::string(m.key) + " is given twice in an entry");
          good = false;
        } else if (m.key == "entry" && m.kind != Kind::kInteger) {
          problem(
              number, copy, m.key_offset,
              "latest: entry is " + kind_name(m.kind) + ", not a whole number");
          good = false;
        } else if (m.key == "text" && m.kind != Kind::kString) {
          problem(number, copy, m.key_offset,
                  "latest: text is " + kind_name(m.kind) + ", not a string");
          good = false;
        } else if (m.key == "entry") {
          entry.entry = m.integer_too_big ? -1 : m.integer;
        } else {
          entry.text = m.text;
        }
        seen = true;
      }
      if (!has_entry || !has_text) {
        problem(number, copy, e.offset,
                std::string("latest: an entry without ") +
                    (has_entry ? "its text" : "its entry number"));
        good = false;
        continue;
      }
      out.push_back(entry);
    }
    return good;
  }

  Acceptor acceptor_;
  std::string source_;
  JsonLine line_;
  std::string copy_;
  Accepted* out_ = nullptr;
};

// JSON Lines read in stretches of lines, which helper threads take apart
// while this one reads on, and which are then taken into the reviews in
// order.  Taking the lines apart is nearly all of an import's work; the
// stretches in flight are few, so the memory stays bounded whatever the
// input's size.
class JsonReviews {
 public:
  JsonReviews(Reviews& reviews, Problems& problems, std::string_view source)
      : reviews_(reviews), problems_(problems), source_(source) {}

  void read(Input& input) {
    const std::size_t hardware = std::thread::hardware_concurrency();
    const std::size_t helpers = std::clamp<std::size_t>(
        hardware > 1 ? hardware - 1 : 0, 0, kMostHelpers);
    if (helpers == 0 || !start(helpers)) {
      read_alone(input);
      return;
    }
    try {
      for (std::uint64_t sequence = 0;; ++sequence) {
        Batch& b = batches_[sequence % batches_.size()];
        if (sequence >= batches_.size()) take(b);
        if (!fill(input, b)) break;
        {
          std::lock_guard<std::mutex> hold(lock_);
          b.sequence = sequence;
          b.state = Batch::State::kFull;
        }
        changed_.notify_all();
        read_ = sequence + 1;
      }
      while (taken_ < read_) take(batches_[taken_ % batches_.size()]);
    } catch (...) {
      stop();
      throw;
    }
    stop();
  }

 private:
  // Taking the lines apart is nearly all of the work: on 32767 reviews a
  // run took 81 ms with two helpers, 70 with three, 62 with four and 58
  // with six; four leave the processor to others beyond that.
  static constexpr std::size_t kMostHelpers = 4;
  // A batch is a stretch of whole lines read in one piece of about this
  // size.
  static constexpr std::size_t kPiece = 1 << 20;

  // Bytes read, in memory nobody clears first.
  struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0, capacity = 0;
    void reserve(std::size_t n) {
      if (n <= capacity) return;
      n = std::max(n, 2 * capacity);
      std::unique_ptr<char[]> more(new char[n]);
      if (size != 0) std::memcpy(more.get(), data.get(), size);
      data = std::move(more);
      capacity = n;
    }
    void assign(const char* from, std::size_t n) {
      reserve(n);
      if (n != 0) std::memcpy(data.get(), from, n);
      size = n;
    }
    std::string_view view() const { return {data.get(), size}; }
  };

  struct Batch {
    enum class State { kFree, kFull, kTaken, kDone };
    State state = State::kFree;
    std::uint64_t sequence = 0;
    // Whole lines, the last one's line feed included, then the byte kept
    // for its parse in place and what the parse may read beyond it.
    Bytes data;
    std::size_t first_number = 0;  // of its first line
    Accepted out;
  };

  // The next stretch of whole lines into `b`: what was left of the last
  // piece read, then pieces until a line ends (or the input does); the rest
  // of the last line is left for the next stretch.
  bool fill(Input& input, Batch& b) {
    b.out.clear();
    b.data.assign(rest_.data.get(), rest_.size);
    rest_.size = 0;
    std::size_t end = b.data.view().rfind('\n');
    while (end == std::string_view::npos && !ended_) {
      const std::size_t at = b.data.size;
      b.data.reserve(at + kPiece + 1 + JsonLine::kSlack);
      const std::size_t got = input.read(b.data.data.get() + at, kPiece);
      b.data.size = at + got;
      if (got < kPiece) ended_ = true;
      end = b.data.view().rfind('\n');
    }
    if (end != std::string_view::npos) {
      rest_.assign(b.data.data.get() + end + 1, b.data.size - end - 1);
      b.data.size = end + 1;
    }
    if (b.data.size == 0) return false;
    b.first_number = number_ + 1;
    const char* p = b.data.data.get();
    const char* stop = p + b.data.size;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', stop - p)))) {
      ++number_;
      ++p;
    }
    if (b.data.view().back() != '\n') ++number_;
    b.data.reserve(b.data.size + 1 + JsonLine::kSlack);
    return true;
  }

  // The lines of a batch, each that is not blank reviewed.
  static void review(JsonReviewer& reviewer, Batch& b) {
    char* p = b.data.data.get();
    char* end = p + b.data.size;
    for (std::size_t number = b.first_number; p < end; ++number) {
      char* lf = static_cast<char*>(std::memchr(p, '\n', end - p));
      char* line_end = lf != nullptr ? lf : end;
      std::size_t size = static_cast<std::size_t>(line_end - p);
      // A byte-order mark, as some Windows programs write UTF-8.
      if (number == 1 &&
          std::string_view(p, size).starts_with("\xef\xbb\xbf")) {
        p += 3;
        size -= 3;
      }
      if (!blank(std::string_view(p, size)))
        reviewer.review(number, p, size, b.out);
      p = line_end + 1;
    }
  }

  void read_alone(Input& input) {
    JsonReviewer reviewer(source_);
    Batch b;
    while (fill(input, b)) {
      review(reviewer, b);
      reviews_.take(b.out, problems_, source_);
    }
  }

  // The helpers, which never take an interrupt (there is nothing of theirs
  // to remove); false when none can be had.
  bool start(std::size_t helpers) {
    batches_ = std::vector<Batch>(2 * helpers + 1);
    SignalHold hold;
    try {
      for (std::size_t i = 0; i < helpers; ++i)
        helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      stop();
      batches_.clear();
      return false;
    }
    return true;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopped_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : helpers_) t.join();
    helpers_.clear();
  }

  void help() {
    JsonReviewer reviewer(source_);
    for (;;) {
      Batch* b = nullptr;
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] {
          b = nullptr;
          for (Batch& c : batches_) {
            if (c.state == Batch::State::kFull &&
                (b == nullptr || c.sequence < b->sequence))
              b = &c;
          }
          return stopped_ || b != nullptr;
        });
        if (b == nullptr) return;
        b->state = Batch::State::kTaken;
      }
      try {
        review(reviewer, *b);
      } catch (...) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!failure_) failure_ = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        b->state = Batch::State::kDone;
      }
      changed_.notify_all();
    }
  }

  // Once a helper is done with it, the batch into the reviews, in order.
  void take(Batch& b) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return b.state == Batch::State::kDone; });
      if (failure_) std::rethrow_exception(failure_);
    }
    reviews_.take(b.out, problems_, source_);
    ++taken_;
    std::lock_guard<std::mutex> hold(lock_);
    b.state = Batch::State::kFree;
  }

  Reviews& reviews_;
  Problems& problems_;
  std::string source_;
  std::size_t number_ = 0;   // lines read
  Bytes rest_;               // the start of a line read with the last batch
  bool ended_ = false;       // the input read to its end
  std::uint64_t read_ = 0;   // batches handed to the helpers
  std::uint64_t taken_ = 0;  // batches taken into the reviews
  std::vector<Batch> batches_;
  std::vector<std::thread> helpers_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::exception_ptr failure_;
};

// ------------------------------------------------------------ CSV

class CsvReviews {
 public:
  CsvReviews(Reviews& reviews, Problems& problems, std::string_view source)
      : acceptor_(source, true),
        reviews_(reviews),
        problems_(problems),
        source_(source) {}

  void read(Input& input) {
    CsvReader csv(input);
    std::vector<CsvReader::Field> row;
    try {
      if (!csv.next(row)) return;
      if (!header(row)) return;
      while (csv.next(row)) review(csv.row_line(), row);
    } catch (const CsvError& error) {
      problems_.add(where(source_, error.line, error.column) + ": " +
                    error.message + "; the rest of the input was not read");
    }
  }

 private:
  bool header(const std::vector<CsvReader::Field>& row) {
    bool good = true;
    columns_.clear();
    std::array<bool, kMemberCount> seen{};
    for (std::size_t i = 0; i < row.size(); ++i) {
      std::optional<int> m = member_of(row[i].text);
      if (!m) {
        problems_.add(where(source_, row[i].line, row[i].column) +
                      ": unknown column \"" + row[i].text + "\" in the header");
        good = false;
      } else if (seen[*m]) {
        problems_.add(where(source_, row[i].line, row[i].column) + ": column " +
                      row[i].text + " is given twice");
        good = false;
      } else {
        seen[*m] = true;
      }
      columns_.push_back(m.value_or(-1));
    }
    return good;
  }

  void review(std::size_t line, std::vector<CsvReader::Field>& row) {
    if (row.size() != columns_.size()) {
      problems_.add(where(source_, line) + ": " + std::to_string(row.size()) +
                    (row.size() == 1 ? " field" : " fields") +
                    ", and the header has " + std::to_string(columns_.size()));
      return;
    }
    GivenReview review;
    review.line = line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int m = columns_[i];
      Given& g = review.members[m];
      g.present = true;
      g.column = row[i].column;
      g.csv_field = static_cast<int>(i) + 1;
      g.text = row[i].text;
      // Empty without quotes: no value (a review that has no record in
      // INDEX.ZTF or TITLE.ZTF, a review without a record number).
      const bool empty = row[i].text.empty() && !row[i].quoted;
      if (m == kRecordMember) {
        if (empty) {
          g.null = true;
        } else if (!whole_number(row[i].text, g.number)) {
          problems_.add(where(source_, line, g.column) + ": column " +
                        std::to_string(g.csv_field) + " (" + member_names()[m] +
                        ")" +
                        " is not a record number (a whole number from 1)");
          return;
        }
      } else if (m == kTitleMember ||
                 (m >= kFirstIndexMember &&
                  m < kFirstIndexMember + kIndexFieldCount)) {
        g.null = empty;
      } else if (m == kLatestMember) {
        if (!entry_numbers(line, g, row[i].text, review.latest)) return;
      }
    }
    acceptor_.accept(review, accepted_);
    reviews_.take(accepted_, problems_, source_);
    accepted_.clear();
  }

  static bool whole_number(std::string_view text, std::int64_t& value) {
    if (text.empty()) return false;
    auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
  }

  // The CSV gives only the entries' numbers: the list itself comes from
  // elsewhere (--latest, or the directory's).
  bool entry_numbers(std::size_t line, const Given& g, std::string_view text,
                     std::vector<GivenEntry>& out) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(' ', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view word = text.substr(start, end - start);
      std::int64_t entry = 0;
      if (!word.empty()) {
        if (!whole_number(word, entry)) {
          problems_.add(where(source_, line, g.column) + ": column " +
                        std::to_string(g.csv_field) + " (" +
                        member_names()[kLatestMember] + ")" +
                        " holds entry numbers separated by spaces, not \"" +
                        std::string(text) + "\"");
          return false;
        }
        GivenEntry e;
        e.entry = entry;
        e.column = g.column;
        out.push_back(e);
      }
      start = end + 1;
    }
    return true;
  }

  Acceptor acceptor_;
  Reviews& reviews_;
  Problems& problems_;
  std::string source_;
  std::vector<int> columns_;
  Accepted accepted_;
};

// ------------------------------------------------------------ latest list

// The whole latest list zt-export --latest wrote.
struct LatestFile {
  struct Entry {
    std::string bytes;  // 69, or fewer for a partial one
    std::optional<std::int64_t> record;
    bool partial = false;
  };
  std::vector<Entry> entries;
  // The files the export read: present (with its digest) or not.
  std::array<std::optional<FileDigest>, 4> digests;
  bool has_digests = false;
};

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  std::uint64_t value = 0;
  if (text.size() != 16) return std::nullopt;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

class LatestFileReader {
 public:
  LatestFileReader(Problems& problems, std::string source)
      : problems_(problems), source_(std::move(source) + ": ") {}

  LatestFile read(Input& input) {
    LatestFile file;
    bool ended = false;
    parse_json_lines(
        input, line_, problems_, source_,
        [&](std::size_t number, std::string_view copy) {
          if (line_.node(0).kind != JsonLine::Node::Kind::kObject) {
            add(number, copy, 0, "a line of the latest list is a JSON object");
          } else if (!file.has_digests) {
            header(number, copy, file);
            file.has_digests = true;
          } else if (ended) {
            add(number, copy, 0,
                "an entry after the partial one, which ends the list");
          } else {
            entry(number, copy, file, ended);
          }
        });
    if (!file.has_digests && !problems_.any())
      problems_.add(source_ + "empty: it is no latest list of zt-export");
    return file;
  }

 private:
  using Kind = JsonLine::Node::Kind;

  void add(std::size_t number, std::string_view copy, std::size_t offset,
           const std::string& text) {
    problems_.add(where(source_, number, JsonLine::column(copy, offset)) +
                  ": " + text);
  }

  void header(std::size_t number, std::string_view copy, LatestFile& file) {
    bool version = false, files = false;
    for (int i = line_.first_child(0); i >= 0; i = line_.next(i)) {
      const JsonLine::Node& n = line_.node(i);
      if (n.key == "latest_list" && !version) {
        version = true;
        if (n.kind != Kind::kInteger || n.integer != 1)
          add(number, copy, n.offset,
              "latest_list is not 1: a list of another version");
      } else if (n.key == "files" && !files && n.kind == Kind::kObject) {
        files = true;
        std::array<bool, 4> seen{};
        for (int j = line_.first_child(i); j >= 0; j = line_.next(j)) {
          const JsonLine::Node& f = line_.node(j);
          auto it = std::find(kDataFiles.begin(), kDataFiles.end(), f.key);
          if (it == kDataFiles.end() || seen[it - kDataFiles.begin()]) {
            add(number, copy, f.offset,
                "files: \"" + std::string(f.key) +
                    "\" is not one of the four data files, or given twice");
            continue;
          }
          const std::size_t k = it - kDataFiles.begin();
          seen[k] = true;
          if (f.kind == Kind::kNull) continue;
          std::optional<std::int64_t> length;
          std::optional<std::uint64_t> checksum;
          if (f.kind == Kind::kObject) {
            for (int c = line_.first_child(j); c >= 0; c = line_.next(c)) {
              const JsonLine::Node& v = line_.node(c);
              if (v.key == "length" && v.kind == Kind::kInteger && !length &&
                  v.integer >= 0)
                length = v.integer;
              else if (v.key == "checksum" && v.kind == Kind::kString &&
                       !checksum)
                checksum = parse_hex(v.text);
              else
                length.reset(), checksum.reset(), c = -1;
              if (c < 0) break;
            }
          }
          if (!length || !checksum) {
            add(number, copy, f.offset,
                "files: " + std::string(f.key) +
                    " is not {\"length\":N,\"checksum\":\"16 hex digits\"} or "
                    "null");
            continue;
          }
          file.digests[k] =
              FileDigest{static_cast<std::uint64_t>(*length), *checksum};
        }
        if (std::count(seen.begin(), seen.end(), true) != 4)
          add(number, copy, n.offset, "files: not all four data files named");
      } else {
        add(number, copy, n.offset,
            "\"" + std::string(n.key) +
                "\" is no member of a latest list's first line, or given "
                "twice");
      }
    }
    if (!version || !files)
      add(number, copy, 0,
          "the first line of a latest list gives latest_list and files");
  }

  void entry(std::size_t number, std::string_view copy, LatestFile& file,
             bool& ended) {
    std::optional<std::int64_t> entry;
    std::optional<std::string_view> text, numbers, partial;
    std::optional<std::optional<std::int64_t>> record;
    bool good = true;
    for (int i = line_.first_child(0); i >= 0; i = line_.next(i)) {
      const JsonLine::Node& n = line_.node(i);
      auto bad = [&](const std::string& why) {
        add(number, copy, n.offset, why);
        good = false;
      };
      if (n.key == "entry" && !entry) {
        if (n.kind != Kind::kInteger) bad("entry is not a whole number");
        entry = n.integer;
      } else if (n.key == "text" && !text) {
        if (n.kind != Kind::kString) bad("text is not a string");
        text = n.text;
      } else if (n.key == "number" && !numbers) {
        if (n.kind != Kind::kString) bad("number is not a string");
        numbers = n.text;
      } else if (n.key == "partial" && !partial) {
        if (n.kind != Kind::kString) bad("partial is not a string");
        partial = n.text;
      } else if (n.key == "record" && !record) {
        if (n.kind == Kind::kNull)
          record = std::optional<std::int64_t>();
        else if (n.kind == Kind::kInteger && n.integer >= 1)
          record = std::optional<std::int64_t>(n.integer);
        else
          bad("record is not a record number or null");
        if (!record) record = std::optional<std::int64_t>();
      } else {
        bad("\"" + std::string(n.key) +
            "\" is no member of a latest entry, or given twice");
      }
    }
    if (!good) return;
    const std::int64_t expected =
        static_cast<std::int64_t>(file.entries.size()) + 1;
    if (!entry || *entry != expected) {
      add(number, copy, 0,
          "the entries are numbered in order from 1: entry " +
              std::to_string(expected) + " was to come here");
      return;
    }
    LatestFile::Entry e;
    if (partial) {
      if (text || numbers || record) {
        add(number, copy, 0, "a partial entry gives its bytes only");
        return;
      }
      if (encode_cp437(*partial, e.bytes) || e.bytes.empty() ||
          e.bytes.size() >= static_cast<std::size_t>(kLatestLength)) {
        add(number, copy, 0,
            "partial is not 1 to " + std::to_string(kLatestLength - 1) +
                " characters of code page 437");
        return;
      }
      e.partial = true;
      ended = true;
      file.entries.push_back(std::move(e));
      return;
    }
    if (!text || !numbers || !record) {
      add(number, copy, 0, "an entry gives entry, text, number and record");
      return;
    }
    std::string t, n;
    if (encode_cp437(*text, t) ||
        t.size() > static_cast<std::size_t>(kLatestTextWidth)) {
      add(number, copy, 0,
          "text is not at most " + std::to_string(kLatestTextWidth) +
              " characters of code page 437");
      return;
    }
    if (encode_cp437(*numbers, n) ||
        n.size() > static_cast<std::size_t>(kLatestNumberWidth)) {
      add(number, copy, 0,
          "number is not at most " + std::to_string(kLatestNumberWidth) +
              " characters of code page 437");
      return;
    }
    t.resize(kLatestTextWidth, ' ');
    // A shorter number as zt-sort stores one, to the right.
    n = std::string(kLatestNumberWidth - n.size(), ' ') + n;
    e.bytes = t + n;
    e.record = *record;
    file.entries.push_back(std::move(e));
  }

  Problems& problems_;
  std::string source_;
  JsonLine line_;
};

// An entry's number field as zt-sort writes one.
std::string number_field(std::int64_t number) {
  std::string field(kLatestNumberWidth, ' ');
  std::string text = number_text(number);
  if (text.size() > field.size())
    text = text.substr(text.size() - field.size());
  field.replace(field.size() - text.size(), text.size(), text);
  return field;
}

std::string plural(std::size_t n, std::string_view one, std::string_view more) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : more);
}

// "line 4", "lines 1, 2, 3".
std::string lines_list(const std::vector<std::size_t>& lines) {
  std::string text = lines.size() == 1 ? "line " : "lines ";
  for (std::size_t i = 0; i < lines.size() && i < 10; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(lines[i]);
  }
  if (lines.size() > 10) text += ", ...";
  return text;
}

// ------------------------------------------------------------ the run

class ImportProgram {
 public:
  ImportProgram(Runtime& rt, const ImportOptions& options, Input& input,
                Input* latest, ImportOutcome& outcome)
      : rt_(rt),
        fs_(rt.fs),
        files_(rt.files),
        options_(options),
        input_(input),
        latest_input_(latest),
        outcome_(outcome),
        replacement_(rt.fs, kImportProgram.name) {}

  int run() {
    try {
      if (std::optional<std::string> why = input_refusal()) {
        say(*why);
        outcome_.action = ImportOutcome::Action::kRefused;
        return kExitUsage;
      }
      // A database there is refused before the input is read, when that
      // can be seen at once.
      if (!options_.replace && !holds_no_database(fs_))
        return refuse(database_refusal());
      if (!read_input()) return refused_input();
      warn_of_the_input();

      // One run at a time, as for zt-sort: two would delete each other's
      // temporaries.
      take_directory_lock(fs_);
      finish_earlier_replacement();
      refuse_temporaries_not_ours();
      for (std::string_view name : kDataFiles) {
        if (std::optional<std::string> why = linked_data_file(fs_, name))
          throw Refusal(*why);
      }
      const std::vector<std::string> there = database_files();
      if (!there.empty() && !options_.replace)
        throw Refusal(database_refusal());
      outcome_.replaced = !there.empty();
      // An input of no review is far more often a command before it that
      // failed (a jq filter with a typing error) than a wish to empty the
      // database.
      if (outcome_.replaced && reviews_.count == 0)
        throw Refusal(
            "the input holds no review, and importing it would empty the "
            "database; nothing was changed (zt-import replaces a database "
            "only with reviews)");
      hold_data_files();
      refuse_what_stops_the_replacement();
      build_latest_list();
      require_directory_lock(fs_);
      write_temporaries();
      refuse_files_made_meanwhile();
      for (const std::string& note : replacement_.commit()) say(note);
      files_.close_all();
      outcome_.action = ImportOutcome::Action::kImported;
      if (!options_.quiet) {
        say(plural(static_cast<std::size_t>(reviews_.count), "review",
                   "reviews") +
            " imported" + (outcome_.replaced ? ", the database replaced" : ""));
      }
      return kExitDone;
    } catch (const Refusal& refusal) {
      return refuse(refusal.message());
    } catch (const Failure& failure) {
      return fail(failure);
    }
  }

 private:
  void say(const std::string& text) {
    rt_.errors << kImportProgram.name << ": " << text << "\n";
  }

  int refuse(const std::string& text) {
    close_all_anyway();
    say(text);
    outcome_.action = ImportOutcome::Action::kRefused;
    return kExitFailed;
  }

  int fail(const Failure& failure) {
    close_all_anyway();
    const Replacement::Stage stage = replacement_.stage();
    std::optional<std::string> not_deleted;
    if (recovered_ && stage == Replacement::Stage::kPreparing) {
      try {
        replacement_.abandon();
      } catch (const Failure& second) {
        not_deleted = second.detail();
      }
    }
    std::string text =
        "Error " + std::to_string(failure.code()) + ": " + failure.detail();
    if (not_deleted) text += "; not deleted: " + *not_deleted;
    if (stage == Replacement::Stage::kCommitted) {
      text +=
          "; the imported files are complete, and the next run of "
          "zt-import, zt-sort or zt-fix finishes putting them in place";
    } else if (stage == Replacement::Stage::kPreparing) {
      text += "; nothing was changed";
    }
    say(text);
    outcome_.action = ImportOutcome::Action::kFailed;
    return kExitFailed;
  }

  void close_all_anyway() {
    try {
      files_.close_all();
    } catch (const Failure&) {
    }
  }

  // The input is not one of the files this run replaces or relies on.
  std::optional<std::string> input_refusal() {
    for (Input* in : {&input_, latest_input_}) {
      if (in == nullptr) continue;
      std::optional<FileId> id = in->identity();
      if (!id) continue;
      if (std::optional<std::string> file = directory_file_with_id(fs_, *id)) {
        return "the input (" + in->name() + ") is " + *file +
               " of the database directory, which the import would replace; "
               "nothing was imported";
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> database_files() {
    std::vector<std::string> found;
    const std::vector<std::string> entries = fs_.list();
    for (std::string_view name : kDataFiles) {
      if (std::optional<std::string> entry = find_entry(entries, name))
        found.push_back(*entry);
    }
    return found;
  }

  std::string database_refusal() {
    return "the directory holds a database already (" +
           name_list(database_files()) +
           "); nothing was changed (--replace replaces it)";
  }

  // ---------------------------------------------------- the input

  bool read_input() {
    const std::string source =
        latest_input_ == nullptr ? std::string() : input_.name() + ": ";
    try {
      if (options_.format == ImportFormat::kCsv) {
        CsvReviews(reviews_, problems_, source).read(input_);
      } else {
        JsonReviews(reviews_, problems_, source).read(input_);
      }
      if (latest_input_ != nullptr) {
        latest_file_ = LatestFileReader(problems_, latest_input_->name())
                           .read(*latest_input_);
      }
    } catch (const Failure& failure) {
      unreadable_ = failure.detail();
      return false;
    }
    outcome_.reviews = reviews_.count;
    if (!problems_.any()) check_latest_members();
    return !problems_.any();
  }

  // An entry number given twice among the reviews' latest members.
  void check_latest_members() {
    if (options_.format == ImportFormat::kCsv || latest_file_) return;
    std::map<std::int64_t, std::size_t> lines;
    for (const Reviews::Entry& e : reviews_.latest) {
      auto [it, fresh] = lines.try_emplace(e.entry, e.line);
      if (!fresh) {
        problems_.add("line " + std::to_string(e.line) + ": latest entry " +
                      std::to_string(e.entry) + " is given on line " +
                      std::to_string(it->second) +
                      " too (an entry points at one review)");
      }
    }
  }

  int refused_input() {
    if (unreadable_) {
      say("cannot read the input: " + *unreadable_ + "; nothing was imported");
      outcome_.action = ImportOutcome::Action::kFailed;
      return kExitUsage;
    }
    for (const std::string& p : problems_.shown()) say(p);
    if (problems_.count() > problems_.shown().size()) {
      say("and " +
          plural(problems_.count() - problems_.shown().size(), "problem",
                 "problems") +
          " more");
    }
    say(plural(problems_.count(), "problem", "problems") +
        " in the input; nothing was imported");
    outcome_.action = ImportOutcome::Action::kRefused;
    return kExitFailed;
  }

  void warn_of_the_input() {
    if (!reviews_.null_titles.empty()) {
      say(plural(reviews_.null_titles.size(), "review has", "reviews have") +
          " no title record (null, as for a short TITLE.ZTF): written as NUL "
          "bytes (" +
          lines_list(reviews_.null_titles) + ")");
    }
    if (!reviews_.null_indexes.empty()) {
      say(plural(reviews_.null_indexes.size(), "review has", "reviews have") +
          " no index record (null, as for a short INDEX.ZTF): written as NUL "
          "bytes (" +
          lines_list(reviews_.null_indexes) + ")");
    }
    if (reviews_.count > kMaxReviews) {
      say(std::to_string(reviews_.count) + " reviews: zt-sort sorts at most " +
          std::to_string(kMaxReviews) + " and will refuse these");
    }
  }

  // ---------------------------------------------------- the directory

  void finish_earlier_replacement() {
    Recovery done = recover(fs_, kImportProgram.name);
    std::string note = recovery_note(done);
    if (!note.empty()) say(note);
    for (const std::string& more : done.notes) say(more);
    recovered_ = true;
  }

  void refuse_temporaries_not_ours() {
    std::vector<std::string> refusals = foreign_temporaries(fs_, false);
    if (refusals.empty()) return;
    for (std::size_t i = 0; i + 1 < refusals.size(); ++i) say(refusals[i]);
    throw Refusal(refusals.back());
  }

  // The data files there are held for the rest of the run, read through
  // their handles and watched: the commit checks that they are still what
  // they were, and that no other program has them open.  Files that are
  // not there are not made.
  void hold_data_files() {
    const std::vector<std::string> entries = fs_.list();
    // Only a database that is there can have changed since the export.
    const bool compare =
        latest_file_ && outcome_.replaced && !options_.ignore_changes;
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < kDataFiles.size(); ++i) {
      const int number = kFirstNumber + static_cast<int>(i);
      std::optional<std::string> name = find_entry(entries, kDataFiles[i]);
      if (!name) {
        missing_[i] = true;
        if (compare && latest_file_->digests[i])
          changed.push_back(std::string(kDataFiles[i]) + " is gone");
        continue;
      }
      files_.open_data_file(number, *name, kRecordLengths[i]);
      refuse_if_held(fs_, files_.handle(number), files_.name(number));
      refuse_if_write_protected(fs_, files_.name(number), true);
      if (i == kLatest) read_existing_latest_list(number);
      DataSnapshot snapshot = files_.snapshot(number);
      if (compare) {
        const std::optional<FileDigest>& recorded = latest_file_->digests[i];
        const FileDigest now = snapshot.digest
                                   ? *snapshot.digest
                                   : digest_of(files_.handle(number));
        if (!recorded) {
          changed.push_back(*name + " is new");
        } else if (!(*recorded == now)) {
          changed.push_back(*name +
                            (recorded->length != now.length
                                 ? " holds " + std::to_string(now.length) +
                                       " bytes, not " +
                                       std::to_string(recorded->length)
                                 : " holds other bytes"));
        }
      }
      replacement_.watch(snapshot);
    }
    if (!changed.empty()) {
      throw Refusal(
          "the database changed since the export that " +
          latest_input_->name() + " records (" + name_list(changed) +
          "): the application saved something since; nothing was changed "
          "(export again and redo the changes, or --ignore-changes replaces "
          "it all the same)");
    }
  }

  // What a data file held open here holds, where the snapshot proved
  // instead that nobody wrote to it.
  FileDigest digest_of(FileSystem::Handle h) {
    constexpr std::size_t kPiece = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    Checksum sum;
    std::uint64_t length = 0;
    for (;;) {
      const std::size_t got = fs_.read_at(h, length, buffer.get(), kPiece);
      sum.add(buffer.get(), got);
      length += got;
      if (got < kPiece) break;
    }
    return {length, sum.value()};
  }

  // What would stop a rename over the four files, or a new one beside
  // them, seen before anything is written (a read-only medium, an
  // immutable file, a mount point, another user's file in a sticky
  // directory), as zt-sort sees it.
  void refuse_what_stops_the_replacement() {
    std::vector<std::string> targets;
    const std::vector<std::string> entries = fs_.list();
    for (std::string_view name : kDataFiles) {
      targets.push_back(find_entry(entries, name).value_or(std::string(name)));
    }
    refuse_what_stops_replacing(fs_, targets);
  }

  void read_existing_latest_list(int number) {
    const std::uint64_t length = files_.file_length(number);
    const std::int64_t whole =
        static_cast<std::int64_t>(length / kLatestLength);
    std::vector<FieldView> entry = files_.define_fields(number, kLatestWidths);
    for (std::int64_t e = 1; e <= whole; ++e) {
      files_.get_record(number, e);
      existing_latest_.push_back(std::string(entry[0].text()) +
                                 std::string(entry[1].text()));
    }
    if (length % kLatestLength != 0) {
      files_.get_record(number, whole + 1);
      existing_latest_.push_back(
          (std::string(entry[0].text()) + std::string(entry[1].text()))
              .substr(0, length % kLatestLength));
    }
    existing_reviews_ = static_cast<std::int64_t>(
        file_length(fs_, kReviewFile) / kReviewLength);
  }

  // ---------------------------------------------------- the latest list

  void build_latest_list() {
    latest_.clear();
    if (latest_file_) {
      std::vector<std::pair<std::string, std::optional<std::int64_t>>> list;
      for (const LatestFile::Entry& e : latest_file_->entries)
        list.push_back({e.bytes, e.partial ? std::nullopt : e.record});
      follow(list);
      if (options_.format == ImportFormat::kJsonLines) warn_of_other_members();
    } else if (options_.format == ImportFormat::kJsonLines) {
      rebuild_from_members();
    } else if (!existing_latest_.empty()) {
      // CSV: the list the directory holds, each entry following its review.
      std::vector<std::pair<std::string, std::optional<std::int64_t>>> list;
      for (const std::string& bytes : existing_latest_) {
        std::optional<std::int64_t> record;
        if (bytes.size() == static_cast<std::size_t>(kLatestLength)) {
          long long r =
              text_number(std::string_view(bytes).substr(kLatestTextWidth));
          if (r >= 1 && r <= existing_reviews_) record = r;
        }
        list.push_back({bytes, record});
      }
      follow(list);
    } else if (reviews_.any_latest) {
      say("the CSV's latest column gives entry numbers only: LATEST.ZTF is "
          "written empty (give --latest FILE from zt-export --latest, or "
          "--replace to keep the list the directory holds)");
    }
    outcome_.latest_entries =
        static_cast<std::int64_t>(latest_.size() / kLatestLength);
  }

  // Each entry that points at a review follows it to its new record; one
  // whose review is gone points at none.
  void follow(
      const std::vector<std::pair<std::string, std::optional<std::int64_t>>>&
          list) {
    std::size_t gone = 0;
    for (const auto& [bytes, record] : list) {
      if (!record) {
        latest_ += bytes;
        continue;
      }
      auto it = reviews_.by_record.find(*record);
      if (it == reviews_.by_record.end()) {
        latest_ += std::string(kLatestLength, ' ');
        ++gone;
        continue;
      }
      const std::int64_t position = it->second.first;
      latest_ += bytes.substr(0, kLatestTextWidth);
      latest_ += position == *record ? bytes.substr(kLatestTextWidth)
                                     : number_field(position);
    }
    if (gone != 0) {
      say(plural(gone, "latest entry points", "latest entries point") +
          " at a review the input no longer holds: written as spaces, "
          "pointing at no review");
    }
  }

  // The list given whole is what LATEST.ZTF gets; a review's latest member
  // edited to say otherwise would be lost without a word.
  void warn_of_other_members() {
    std::vector<std::size_t> lines;
    for (const Reviews::Entry& e : reviews_.latest) {
      const std::size_t at =
          static_cast<std::size_t>(e.entry - 1) * kLatestLength;
      const bool same =
          at + kLatestLength <= latest_.size() &&
          latest_.compare(at, kLatestTextWidth, e.text) == 0 &&
          text_number(std::string_view(latest_).substr(
              at + kLatestTextWidth, kLatestNumberWidth)) == e.position;
      if (!same && (lines.empty() || lines.back() != e.line))
        lines.push_back(e.line);
    }
    if (lines.empty()) return;
    say(plural(lines.size(), "review's latest member says",
               "reviews' latest members say") +
        " other than the whole list in " + latest_input_->name() +
        ", which is what LATEST.ZTF gets (" + lines_list(lines) +
        "): edit the list, or import without --latest to rebuild it from "
        "the members");
  }

  void rebuild_from_members() {
    std::int64_t highest = 0;
    for (const Reviews::Entry& e : reviews_.latest)
      highest = std::max(highest, e.entry);
    latest_.assign(static_cast<std::size_t>(highest) * kLatestLength, ' ');
    std::vector<bool> given(static_cast<std::size_t>(highest) + 1, false);
    for (const Reviews::Entry& e : reviews_.latest) {
      const std::size_t at =
          static_cast<std::size_t>(e.entry - 1) * kLatestLength;
      latest_.replace(at, kLatestTextWidth, e.text);
      latest_.replace(at + kLatestTextWidth, kLatestNumberWidth,
                      number_field(e.position));
      given[static_cast<std::size_t>(e.entry)] = true;
    }
    const std::size_t gaps = static_cast<std::size_t>(
        std::count(given.begin() + 1, given.end(), false));
    if (gaps != 0) {
      say(plural(gaps, "latest entry", "latest entries") + " between 1 and " +
          std::to_string(highest) +
          " given by no review: written as spaces, pointing at no review "
          "(an export without --latest leaves out the entries that pointed "
          "at none)");
    }
  }

  // ---------------------------------------------------- the writing

  void write_temporaries() {
    const std::vector<std::string> latest{latest_};
    Checksum latest_sum;
    latest_sum.add(latest_);
    const std::array<const Checksum*, 4> sums{
        &reviews_.sums[0], &reviews_.sums[1], &reviews_.sums[2], &latest_sum};
    const std::array<const std::vector<std::string>*, 4> contents{
        &reviews_.review, &reviews_.index, &reviews_.title, &latest};
    replacement_.begin();
    for (std::size_t i = 0; i < kTempFiles.size(); ++i) {
      const std::string temp(kTempFiles[i]);
      FileSystem::Handle h = fs_.open(temp, OpenMode::kCreateTemporary);
      replacement_.add(temp, kDataFiles[i]);
      replacement_.adopt(temp, h);
      if (missing_[i]) give_new_file_mode(h);
      // The pieces gathered into writes of about a megabyte each: the
      // index's and the titles' pieces are a few kilobytes.
      constexpr std::size_t kPiece = 1 << 20;
      std::uint64_t offset = 0;
      std::string gathered;
      auto write = [&](const char* data, std::size_t n) {
        fs_.write_at(h, offset, data, n);
        offset += n;
      };
      for (const std::string& bytes : *contents[i]) {
        if (gathered.size() + bytes.size() <= kPiece) {
          gathered += bytes;
          continue;
        }
        if (!gathered.empty()) write(gathered.data(), gathered.size());
        gathered.clear();
        for (std::size_t at = 0; at < bytes.size(); at += kPiece)
          write(bytes.data() + at, std::min(kPiece, bytes.size() - at));
      }
      if (!gathered.empty()) write(gathered.data(), gathered.size());
      replacement_.adopt(temp, h, FileDigest{offset, sums[i]->value()});
    }
  }

  // A data file made anew gets the mode any new file gets here; one that
  // replaces another takes that one's at the commit.  Where the medium
  // keeps no modes of its own, what it shows stays.
  void give_new_file_mode(FileSystem::Handle h) {
    const unsigned mode = fs_.new_file_mode();
    try {
      if (fs_.info(h).mode != mode) fs_.set_mode(h, mode);
    } catch (const Failure&) {
    }
  }

  // A data file that was not there, and that another program made
  // meanwhile, would be lost under the new one.
  void refuse_files_made_meanwhile() {
    const std::vector<std::string> entries = fs_.list();
    for (std::size_t i = 0; i < kDataFiles.size(); ++i) {
      if (!missing_[i]) continue;
      if (std::optional<std::string> name =
              find_entry(entries, kDataFiles[i])) {
        replacement_.abandon();
        throw Refusal(*name + " was made by another program while " +
                      std::string(kImportProgram.name) +
                      " was running (is the application using the "
                      "database?); nothing was changed");
      }
    }
  }

  static constexpr int kFirstNumber = 5;
  static constexpr std::array<int, 4> kRecordLengths{
      kReviewLength, kIndexLength, kTitleLength, kLatestLength};

  Runtime& rt_;
  FileSystem& fs_;
  RecordFiles& files_;
  const ImportOptions& options_;
  Input& input_;
  Input* latest_input_;
  ImportOutcome& outcome_;
  Replacement replacement_;
  bool recovered_ = false;

  Reviews reviews_;
  Problems problems_;
  std::optional<std::string> unreadable_;
  std::optional<LatestFile> latest_file_;
  std::vector<std::string> existing_latest_;
  std::int64_t existing_reviews_ = 0;
  std::array<bool, 4> missing_{};
  std::string latest_;
};

}  // namespace

std::optional<std::string> directory_file_with_id(FileSystem& fs,
                                                  const FileId& id) {
  try {
    const std::vector<std::string> entries = fs.list();
    for (const std::string& name : own_file_names()) {
      std::optional<std::string> entry = find_entry(entries, name);
      if (!entry) continue;
      std::optional<FileInfo> info = fs.stat(*entry);
      if (info && info->id == id) return *entry;
    }
  } catch (const Failure&) {
    // The run reads the directory again, and says why it cannot.
  }
  return std::nullopt;
}

int run_import(Runtime& rt, const ImportOptions& options, Input& input,
               Input* latest, ImportOutcome* outcome) {
  ImportOutcome unused;
  return ImportProgram(rt, options, input, latest,
                       outcome != nullptr ? *outcome : unused)
      .run();
}

ImportDryRun dry_run_import(FileSystem& directory, const ImportOptions& options,
                            Input& input, Input* latest) {
  ImportDryRun dry;
  ImportOptions quiet = options;
  quiet.quiet = true;
  dry.run = run_dry(directory, [&](Runtime& rt) {
    return run_import(rt, quiet, input, latest, &dry.outcome);
  });
  return dry;
}

void print_dry_run(const ImportDryRun& dry, std::ostream& out) {
  const ImportOutcome& o = dry.outcome;
  // What the run would say, a line each: the warnings of an import, the
  // problems of a refused input.
  std::vector<std::string> said;
  {
    std::istringstream lines(dry.run.message);
    const std::string prefix = std::string(kImportProgram.name) + ": ";
    for (std::string line; std::getline(lines, line);) {
      if (line.compare(0, prefix.size(), prefix) == 0)
        line.erase(0, prefix.size());
      if (!line.empty()) said.push_back(line);
    }
  }
  out << kImportProgram.name << " ";
  switch (o.action) {
    case ImportOutcome::Action::kImported:
      out << "would import "
          << plural(static_cast<std::size_t>(o.reviews), "review", "reviews")
          << (o.replaced ? ", replacing the database" : " into new files")
          << "\n";
      for (const std::string& line : said) out << "  " << line << "\n";
      break;
    case ImportOutcome::Action::kRefused:
    case ImportOutcome::Action::kFailed: {
      const char* would = o.action == ImportOutcome::Action::kRefused
                              ? "would refuse"
                              : "would fail";
      if (said.size() == 1) {
        out << would << ": " << said.front() << "\n";
      } else {
        out << would << ":\n";
        for (const std::string& line : said) out << "  " << line << "\n";
      }
      break;
    }
  }
  print_changes(dry.run.changes, out, "  ");
  out << "exit status " << dry.run.status << "\n";
}

int import_main(Runtime& rt, const CommandLine& line) {
  ImportOptions options;
  options.format = line.value("--format") == "csv" ? ImportFormat::kCsv
                                                   : ImportFormat::kJsonLines;
  options.replace = line.has_flag("--replace");
  options.ignore_changes = line.has_flag("--ignore-changes");
  options.quiet = line.has_flag("--quiet");
  std::unique_ptr<Input> input, latest;
  std::optional<std::string> path = line.value("--input");
  if (path == "-") path.reset();  // standard input, as zt-export's - is
  try {
    input = open_input(path);
    if (std::optional<std::string> path = line.value("--latest"))
      latest = open_input(path);
  } catch (const Failure& failure) {
    rt.errors << kImportProgram.name
              << ": cannot read the input: " << failure.detail()
              << "; nothing was imported\n";
    return kExitUsage;
  }
  if (line.has_flag("--dry-run")) {
    ImportDryRun dry = dry_run_import(rt.fs, options, *input, latest.get());
    print_dry_run(dry, std::cout);
    return dry.run.status;
  }
  return run_import(rt, options, *input, latest.get());
}

}  // namespace zt
