// The databases that the fault and interrupt tests run the programs on, and
// the runs themselves, over the in-memory file system.
#pragma once

#include <string>
#include <vector>

#include "common/records.h"
#include "common/runtime.h"
#include "export/export_program.h"
#include "export/latest_list.h"
#include "fix/fix_program.h"
#include "import/import_program.h"
#include "sort/sort_program.h"
#include "tests/test_support.h"

namespace zt::fault_databases {

using namespace test_support;

// The number appears in the text as well, so an entry still shows which review it was made for
// after a sort has renumbered it.
inline std::string numbered_latest_entry(int number) {
  return latest_entry(number, "latest " + std::to_string(number));
}

// ------------------------------------------------------------------ zt-sort

inline const std::vector<std::string> kSortFiles = {"REVIEW.ZTF", "INDEX.ZTF",
                                                    "TITLE.ZTF", "LATEST.ZTF"};

// Returns a fresh database by value, so each failing call or crash point starts from the same
// files.
inline MemoryFileSystem sort_database() {
  // Out of order, two blank titles, a latest list of ten entries.
  const char* titles[] = {"PIRANHA ", "        ", "ALIEN   ", "ZARDOZ  ",
                          "        ", "BRAZIL  ", "ALIEN   "};
  std::string review, index, title, latest;
  int n = 0;
  for (const char* t : titles) {
    // Counted before use, so records start at 1: "review 1" and "i1" belong to "PIRANHA ", and a
    // sort that separates them shows in the bytes.
    ++n;
    review += padded("review " + std::to_string(n), kReviewLength, '.');
    index += padded("i" + std::to_string(n), kIndexLength);
    title += t;
  }
  // With seven reviews, 1 to 7 name real records, 9 and 0 lie outside them, and 3 comes twice.
  for (int e : {1, 2, 3, 4, 5, 6, 7, 9, 3, 0})
    latest += numbered_latest_entry(e);
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", review);
  fs.put("INDEX.ZTF", index);
  fs.put("TITLE.ZTF", title);
  fs.put("LATEST.ZTF", latest);
  // Not one of the data files; the fault test expects it unchanged after each failed run.
  fs.put("NOTES.TMP", "someone else's");
  return fs;
}

// The caller keeps the file system, and so can set a fault beforehand and read the log and files
// afterwards.
inline ProgramRun run_sort_on(MemoryFileSystem& fs) {
  ScreenModel screen;
  return run_program(fs, screen, [](Runtime& rt) { return run_sort(rt); });
}

// ------------------------------------------------------------------ zt-fix

inline const std::vector<std::string> kFixFiles = {"REVIEW.ZTF", "INDEX.ZTF",
                                                   "TITLE.ZTF", "LATEST.ZTF"};

// Five records in the old, shorter layout, which the conversion widens.
inline MemoryFileSystem fix_database() {
  std::string review, index;
  for (int n = 1; n <= 5; ++n) {
    review += padded("old review " + std::to_string(n), kOldReviewLength, '.');
    index += padded("j" + std::to_string(n), kOldIndexLength);
  }
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", review);
  fs.put("INDEX.ZTF", index);
  fs.put("TITLE.ZTF", "TITLE1  TITLE2  ");
  fs.put("LATEST.ZTF", numbered_latest_entry(2));
  // Must match the name given to run_fix exactly, case included, for the self-deletion to be among
  // the calls that are failed.
  fs.put("ZT-FIX", "program");
  return fs;
}

// The screen text is kept because zt-fix shows its error and block there.
struct FixRun {
  int status;
  std::string screen;
};

inline FixRun run_fix_on(MemoryFileSystem& fs) {
  ScreenModel screen;
  // The conversion's own calls, after the key: the look before the prompt
  // only reads, and fix_test.cc fails its calls.
  auto fix = [](Runtime& rt) {
    FixOptions options{"ZT-FIX"};
    options.look_first = false;
    return run_fix(rt, options);
  };
  // "y", then the input ends: that is the exit key.
  int status = run_program(fs, screen, fix, {"y"}).status;
  return {status, screen_text(screen)};
}

// --------------------------------------------------------- zt-import --replace

// zt-sort's database, exported whole with its latest list, and the reviews
// given back in reverse order: every record and latest entry moves.
struct ImportInput {
  std::string reviews;
  std::string latest;
};

inline const ImportInput& import_input() {
  static const ImportInput input = [] {
    MemoryFileSystem fs = sort_database();
    MemoryOutput out;
    ScreenModel screen;
    run_program(fs, screen, [&](Runtime& rt) {
      return run_export(rt, ExportFormat::kJsonLines, out);
    });
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < out.bytes().size();) {
      std::size_t end = out.bytes().find('\n', start);
      lines.insert(lines.begin(), out.bytes().substr(start, end + 1 - start));
      start = end + 1;
    }
    ImportInput made;
    for (const std::string& line : lines) made.reviews += line;
    MemoryOutput latest;
    write_latest_list(read_latest_list(fs), latest);
    made.latest = latest.bytes();
    return made;
  }();
  return input;
}

// One run of zt-import --replace with that input; `knowingly` replaces
// files that changed since the export (as a finished replacement leaves
// them) all the same.
inline ProgramRun run_import_on(MemoryFileSystem& fs, bool knowingly = false) {
  MemoryInput reviews(import_input().reviews);
  MemoryInput latest(import_input().latest);
  ImportOptions options;
  options.replace = true;
  options.ignore_changes = knowingly;
  ScreenModel screen;
  return run_program(fs, screen, [&](Runtime& rt) {
    return run_import(rt, options, reviews, &latest);
  });
}

}  // namespace zt::fault_databases
