// Small fixtures the program tests share: fields padded as the record files
// hold them, latest-list entries, file contents by name, the screen as text,
// one run of a program over the in-memory directory, and a file system that
// lets a test watch the steps of a replacement.
#ifndef ZT_TESTS_TEST_SUPPORT_H_
#define ZT_TESTS_TEST_SUPPORT_H_

#include <cstddef>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/records.h"
#include "common/runtime.h"

namespace zt::test_support {

// The text cut or filled with `pad` to `width`, the field's start kept.
inline std::string padded(std::string text, std::size_t width, char pad = ' ') {
  text.resize(width, pad);
  return text;
}

// The text right-aligned in `width` with spaces, as a number field holds
// it; a longer text keeps its last `width` characters.
inline std::string right_aligned(const std::string& text, std::size_t width) {
  std::string field = std::string(width, ' ') + text;
  return field.substr(field.size() - width);
}

// A latest-list entry: the text, then the number field as it is given.
inline std::string latest_entry(const std::string& number_field,
                                const std::string& text = "a latest review") {
  return padded(text, kLatestTextWidth) + number_field;
}
// A latest-list entry with the number stored as zt-sort stores it.
inline std::string latest_entry(long long number,
                                const std::string& text = "a latest review") {
  return latest_entry(right_aligned(number_text(number), kLatestNumberWidth),
                      text);
}

// The error code `operation` fails with, or 0 when it does not fail.
inline int failure_code(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const Failure& f) {
    return f.code();
  }
  return 0;
}

// The file's bytes, or "<missing>" when there is no such file, so that a
// file gone and a file emptied compare differently.
inline std::string contents_or_missing(const MemoryFileSystem& fs,
                                       const std::string& name) {
  return fs.exists(name) ? fs.contents(name) : "<missing>";
}

// Every row of the screen, each ended by a newline.
inline std::string screen_text(const ScreenModel& screen) {
  std::string text;
  for (int row = 1; row <= Console::kRows; ++row)
    text += screen.row(row) + "\n";
  return text;
}

// Three reviews in the 4.00 layout whose keys are out of order (zt-sort
// rewrites them), or in order, with a latest list of one entry.
inline MemoryFileSystem current_database(bool in_order = false) {
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", std::string(3 * kReviewLength, 'r'));
  fs.put("INDEX.ZTF", std::string(3 * kIndexLength, 'i'));
  fs.put("TITLE.ZTF",
         in_order ? "AAAAAAAABBBBBBBBCCCCCCCC" : "CCCCCCCCBBBBBBBBAAAAAAAA");
  fs.put("LATEST.ZTF", latest_entry(1));
  return fs;
}

// Three reviews in the 3.00 layout: zt-fix converts them.
inline MemoryFileSystem old_database() {
  MemoryFileSystem fs;
  fs.put("REVIEW.ZTF", std::string(3 * kOldReviewLength, 'r'));
  fs.put("INDEX.ZTF", std::string(3 * kOldIndexLength, 'i'));
  fs.put("TITLE.ZTF", "CCCCCCCCBBBBBBBBAAAAAAAA");
  fs.put("LATEST.ZTF", latest_entry(1));
  return fs;
}

struct ProgramRun {
  int status;
  std::string errors;  // what the program wrote to standard error
};

// One run of `program` (called with the Runtime, giving the exit status)
// over `fs`, showing on `console`, with `keys` typed and then the end of
// the input.
template <typename Program>
ProgramRun run_program(MemoryFileSystem& fs, Console& console,
                       Program&& program, std::vector<std::string> keys = {}) {
  ScriptedKeyboard keyboard(std::move(keys));
  std::ostringstream errors;
  Runtime rt(fs, console, keyboard, errors);
  int status = std::forward<Program>(program)(rt);
  return {status, errors.str()};
}

// A file system of type Base (MemoryFileSystem, PosixFileSystem) that calls
// `watch` before each rename ("rename FROM TO"), file sync ("sync") and
// directory sync ("syncdir"), and by default notes them in `calls`.
template <typename Base>
class WatchedFileSystem : public Base {
 public:
  using Base::Base;
  using Base::operator=;

  std::vector<std::string> calls;
  std::function<void(const std::string&)> watch = [this](const std::string& c) {
    calls.push_back(c);
  };

  void rename(const std::string& from, const std::string& to) override {
    watch("rename " + from + " " + to);
    Base::rename(from, to);
  }
  void sync(FileSystem::Handle h) override {
    watch("sync");
    Base::sync(h);
  }
  void sync_directory() override {
    watch("syncdir");
    Base::sync_directory();
  }
};

}  // namespace zt::test_support

#endif  // ZT_TESTS_TEST_SUPPORT_H_
