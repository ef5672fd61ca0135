// The keyboard.  Keys are texts: one character, or two for a key without a
// character code (NUL and the key's scan code, as the PC keyboard gives them).
#ifndef ZT_COMMON_KEYBOARD_H_
#define ZT_COMMON_KEYBOARD_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zt {

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // A waiting key, or empty text at once.
  virtual std::string poll_key() = 0;
  // Waits for a key; empty text means the input has ended.
  virtual std::string wait_key() = 0;
};

// Decodes the first key in `bytes` as a terminal sends it.  Returns the key
// and sets `used` to the bytes it took; an escape sequence (ESC [ 1 5 ~ for
// F5, arrows, ESC letter for Alt-letter) is taken whole and becomes one
// two-character key.  `complete` tells whether more bytes may still arrive:
// with false, a lone ESC or an unfinished sequence waits (returns empty).
std::string decode_key(std::string_view bytes, std::size_t& used,
                       bool complete);

// Standard input.  On a terminal it is put in non-canonical, no-echo mode
// only while a key is awaited, and restored afterwards, at exit, and on
// SIGINT, SIGTERM, SIGHUP and Ctrl-Z (re-entered on resume).  Otherwise a key
// is the next byte of input.
class TerminalKeyboard : public Keyboard {
 public:
  explicit TerminalKeyboard(int fd);
  std::string poll_key() override;
  std::string wait_key() override;

 private:
  std::string next_key(bool wait);
  int fd_;
  bool terminal_;
  std::string pending_;
  bool ended_ = false;
};

// Keys given in advance, for tests; ends the input when they run out.
class ScriptedKeyboard : public Keyboard {
 public:
  explicit ScriptedKeyboard(std::vector<std::string> keys = {})
      : keys_(std::move(keys)) {}
  std::string poll_key() override;
  std::string wait_key() override;
  int waits() const { return waits_; }

 private:
  std::vector<std::string> keys_;
  std::size_t next_ = 0;
  int waits_ = 0;
};

}  // namespace zt

#endif  // ZT_COMMON_KEYBOARD_H_
