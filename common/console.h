// The console: an 80 x 25 text screen with a cursor, and the speaker.
#ifndef ZT_COMMON_CONSOLE_H_
#define ZT_COMMON_CONSOLE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cp437.h"

namespace zt {

// What the user's locale (LC_ALL, LC_CTYPE, LANG) makes a terminal show:
// UTF-8 when its character set (nl_langinfo(CODESET)) is UTF-8, otherwise
// only ASCII is taken for granted.  On Windows always UTF-8: text reaches a
// console as UTF-16 and a file or a pipe as UTF-8.
TerminalCharset locale_charset();

class Console {
 public:
  static constexpr int kRows = 25;
  static constexpr int kColumns = 80;
  virtual ~Console() = default;
  virtual bool is_terminal() const = 0;
  virtual void clear_screen() = 0;
  virtual void locate(int row, int column) = 0;  // 1-based
  // Prints at the cursor, then moves to the start of the next line.
  virtual void print_line(std::string_view text) = 0;
  // A tone of `frequency` Hz for `ticks` ticks of 1/18.2 second.
  virtual void sound(int frequency, int ticks) = 0;
};

// Standard output.  On a terminal the standard escape sequences place the
// text and each update is written at once; otherwise (also on a terminal
// that says it takes no escapes, TERM=dumb or no TERM) texts come out as
// plain lines in the order printed and tones are silent.  On Windows the
// console API places the text and Beep plays the tones; output that is no
// console (a pipe, a file, NUL) gets the plain lines, in UTF-8 with CR LF.
class StreamConsole : public Console {
 public:
  explicit StreamConsole(int fd);
  bool is_terminal() const override { return terminal_; }
  void clear_screen() override;
  void locate(int row, int column) override;
  void print_line(std::string_view text) override;
  void sound(int frequency, int ticks) override;

 private:
  void write_all(std::string_view bytes);
  int fd_;
  bool terminal_;
  std::string pending_;  // a cursor move waiting for the next text
};

// Shows nothing and makes no sound: the console of a dry run.
class SilentConsole : public Console {
 public:
  bool is_terminal() const override { return false; }
  void clear_screen() override {}
  void locate(int, int) override {}
  void print_line(std::string_view) override {}
  void sound(int, int) override {}
};

// An 80 x 25 screen in memory, for tests.
class ScreenModel : public Console {
 public:
  ScreenModel();
  void set_terminal(bool terminal) { terminal_ = terminal; }
  bool is_terminal() const override { return terminal_; }
  void clear_screen() override;
  void locate(int row, int column) override;
  void print_line(std::string_view text) override;
  void sound(int frequency, int ticks) override;

  // Row `row` (1-based) as 80 characters.
  std::string row(int row) const;
  // The text at row, column (1-based), `length` characters.
  std::string at(int row, int column, int length) const;
  int cursor_row() const { return row_; }
  int clears() const { return clears_; }
  int prints() const { return prints_; }
  // Everything printed, one line a print, in order.
  const std::vector<std::string>& printed() const { return printed_; }
  const std::vector<std::pair<int, int>>& tones() const { return tones_; }

 private:
  std::vector<std::string> cells_;
  int row_ = 1, column_ = 1;
  bool terminal_ = true;
  int clears_ = 0, prints_ = 0;
  std::vector<std::string> printed_;
  std::vector<std::pair<int, int>> tones_;
};

}  // namespace zt

#endif  // ZT_COMMON_CONSOLE_H_
