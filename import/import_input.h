// What zt-import reads, taken apart: the reviews of JSON Lines or CSV as
// the records they become, with every problem found on the way, and the
// whole latest list that zt-export --latest writes.
//
//   Reviews reviews;
//   Problems problems;
//   read_json_reviews(input, reviews, problems, "");  // or read_csv_reviews
//   LatestFile list = read_latest_file(latest, problems, "latest.jsonl");
//   if (problems.any()) ... refuse, and write nothing ...
//
// Each member becomes its field as the programs store it: encoded as code
// page 437 by the exact inverse of the export's table (cp437.h), padded
// with spaces as store_field pads.  Whatever is wrong with the input is a
// problem, said with its line, member and column, and reading goes on so
// that every problem is said; `source`, when not empty, is put in front of
// each ("reviews.jsonl: ").
//
// Error handling: a failure to read the input throws Failure.
#ifndef ZT_IMPORT_IMPORT_INPUT_H_
#define ZT_IMPORT_IMPORT_INPUT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/checksum.h"
#include "common/input.h"

namespace zt {

// So many problems are shown one by one; the rest are counted.
inline constexpr std::size_t kShownProblems = 25;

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

// A stretch of the input's reviews, each good on its own (import_input.cc).
struct Accepted;

// The reviews accepted so far, as the records they become.
struct Reviews {
  // A stretch's reviews numbered on from those before, its problems and
  // theirs among `problems`, in the order of the lines.
  void take(Accepted& a, Problems& problems, std::string_view source);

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

// The reviews of JSON Lines (one a line, taken apart by up to four helper
// threads) or of CSV (after its header), into `reviews`.
void read_json_reviews(Input& input, Reviews& reviews, Problems& problems,
                       std::string_view source);
void read_csv_reviews(Input& input, Reviews& reviews, Problems& problems,
                      std::string_view source);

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

LatestFile read_latest_file(Input& input, Problems& problems,
                            const std::string& name);

}  // namespace zt

#endif  // ZT_IMPORT_IMPORT_INPUT_H_
