// Feeds arbitrary bytes as the four data files through zt-sort in memory and
// checks what must always hold against a model of the result: no crash; a
// rewrite leaves the reviews sorted with no blank title, the three files of
// equal length in records, every review with its own index record and title,
// nothing lost but blank-title reviews, and the latest list pointing where
// its reviews went; when nothing had to change, nothing changed.
//
// Input: byte 0 gives the number of reviews (0 to 40), byte 1 a trailing
// partial review record (bit 7 set: that many bytes less bit 7), then three
// chunks each with a two-byte little-endian length (title, index, latest) and
// last the bytes that fill the review records.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/records.h"
#include "common/runtime.h"
#include "fuzz/fuzz_input.h"
#include "sort/sort_program.h"

namespace {

using namespace zt;
using fuzz::check;
using fuzz::record;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzz::Reader in{data, size};
  int reviews = in.byte() % 41;
  int tail_byte = in.byte();
  std::size_t tail = (tail_byte & 0x80) ? (tail_byte & 0x7f) : 0;
  std::string title = in.chunk();
  std::string index = in.chunk();
  std::string latest = in.chunk();
  std::string fill = in.rest();
  if (fill.empty()) fill = "x";

  // Every review record is distinct: its number, then the fill bytes.
  std::string review;
  for (int r = 1; r <= reviews; ++r) {
    std::string rec = "R" + std::to_string(r) + ":";
    while (rec.size() < static_cast<std::size_t>(kReviewLength)) rec += fill;
    rec.resize(kReviewLength);
    review += rec;
  }
  review += std::string(tail, 'p');

  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", review);
  if (!title.empty() || (tail_byte & 1)) fs.put("TITLE.ZTF", title);
  if (!index.empty() || (tail_byte & 2)) fs.put("INDEX.ZTF", index);
  if (!latest.empty() || (tail_byte & 4)) fs.put("LATEST.ZTF", latest);
  fs.put("OTHER.TMP", "not ours");
  auto before = fs.snapshot();

  ScreenModel screen;
  ScriptedKeyboard keys;
  std::ostringstream errors;
  Runtime rt(fs, screen, keys, errors);
  int status = run_sort(rt);
  check(status == kExitDone || status == kExitFailed, "exit status");
  check(fs.open_handles() == 0, "files left open");
  check(fs.exists("OTHER.TMP") && fs.contents("OTHER.TMP") == "not ours",
        "another program's temporary file touched");
  for (const char* temp : {"REVIEW.TMP", "INDEX.TMP", "TITLE.TMP"})
    check(!fs.exists(temp), "temporary file left");

  // The model: keys in stable order of unsigned bytes, blank titles dropped.
  std::size_t n = review.size() / kReviewLength;
  std::vector<std::pair<std::string, std::size_t>> table;
  for (std::size_t r = 1; r <= n; ++r)
    table.emplace_back(record(title, r, kTitleLength), r);
  auto unsigned_less = [](const auto& a, const auto& b) {
    return std::memcmp(a.first.data(), b.first.data(), kTitleLength) < 0;
  };
  bool in_order = std::is_sorted(table.begin(), table.end(), unsigned_less);
  bool any_blank = std::any_of(table.begin(), table.end(), [](const auto& e) {
    return is_blank_title(e.first);
  });
  // Data not plainly in the 4.00 layout (3.00 data, a 3.00 index, a partial
  // record), and index or title records past the last review, are refused
  // before anything is written.
  bool refused = !check_current_layout(review.size(), index.size()).works() ||
                 extra_records(true, n, index.size(), title.size()).has_value();

  if (status == kExitFailed) {
    // Only such data is refused without a fault; nothing changed.
    check(refused, "failed without cause");
    check(fs.snapshot().size() == before.size(), "refusal changed the files");
    for (const auto& [name, entry] : before)
      check(fs.contents(name) == entry.data, "refusal changed a file");
    return 0;
  }
  check(!refused, "data not plainly in the 4.00 layout not refused");

  if (n == 0 || (in_order && !any_blank)) {
    // Nothing to change: every file as it was; opening may have created the
    // missing data files empty, and an empty review file is deleted.
    for (const auto& [name, entry] : before) {
      if (name == "REVIEW.ZTF" && entry.data.empty()) {
        check(!fs.exists(name), "empty review file kept");
        continue;
      }
      check(fs.exists(name) && fs.contents(name) == entry.data,
            "a file changed although nothing had to");
    }
    for (const auto& [name, entry] : fs.snapshot())
      check(before.count(name) || entry.data.empty(), "unexpected new file");
    return 0;
  }

  std::stable_sort(table.begin(), table.end(), unsigned_less);
  std::string want_review, want_index, want_title;
  std::map<std::size_t, std::size_t> new_number;  // source record -> new one
  for (const auto& [key, r] : table) {
    if (is_blank_title(key)) continue;
    want_title += key;
    want_review += record(review, r, kReviewLength);
    want_index += record(index, r, kIndexLength);
    new_number[r] = new_number.size() + 1;
  }
  check(fs.contents("REVIEW.ZTF") == want_review, "reviews lost or mixed up");
  check(fs.contents("INDEX.ZTF") == want_index,
        "index records lost or mixed up");
  check(fs.contents("TITLE.ZTF") == want_title, "titles lost or mixed up");

  std::string want_latest = latest;
  // Only whole entries are renumbered: a partial one at the end of the list
  // is kept as it is.
  for (int e = 1; e <= kLatestEntries &&
                  static_cast<std::size_t>(e) * kLatestLength <= latest.size();
       ++e) {
    std::string entry = record(latest, e, kLatestLength);
    auto found = new_number.find(
        static_cast<std::size_t>(std::max(0LL, text_number(entry.substr(64)))));
    if (text_number(entry.substr(64)) < 1 || found == new_number.end())
      continue;
    std::string number = number_text(static_cast<long long>(found->second));
    number.insert(
        0, kLatestNumberWidth - std::min<std::size_t>(5, number.size()), ' ');
    entry.replace(64, 5, number.substr(0, 5));
    std::size_t start = (e - 1) * kLatestLength;
    if (want_latest.size() < start + kLatestLength)
      want_latest.resize(start + kLatestLength, '\0');
    want_latest.replace(start, kLatestLength, entry);
  }
  check(fs.contents("LATEST.ZTF") == want_latest, "latest list wrong");
  return 0;
}
