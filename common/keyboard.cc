#include "common/keyboard.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace zt {

// ------------------------------------------------------------ key decoding

namespace {

constexpr char kEsc = '\x1b';

// Two-character codes: NUL and the PC keyboard's scan code.
std::string extended(int scan) {
  return std::string(1, '\0') + static_cast<char>(scan);
}
const std::string kUnknownKey = std::string(2, '\0');

std::string scan_for_final(char final) {
  switch (final) {
    case 'A':
      return extended(72);  // up
    case 'B':
      return extended(80);  // down
    case 'C':
      return extended(77);  // right
    case 'D':
      return extended(75);  // left
    case 'H':
      return extended(71);  // home
    case 'F':
      return extended(79);  // end
    case 'P':
      return extended(59);  // F1 to F4 (ESC O P ...)
    case 'Q':
      return extended(60);
    case 'R':
      return extended(61);
    case 'S':
      return extended(62);
    default:
      return kUnknownKey;
  }
}

std::string scan_for_tilde(int code) {
  switch (code) {
    case 1:
    case 7:
      return extended(71);  // home
    case 2:
      return extended(82);  // insert
    case 3:
      return extended(83);  // delete
    case 4:
    case 8:
      return extended(79);  // end
    case 5:
      return extended(73);  // page up
    case 6:
      return extended(81);  // page down
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return extended(59 + code - 11);  // F1 to F5
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return extended(64 + code - 17);  // F6 to F10
    case 23:
      return extended(133);  // F11
    case 24:
      return extended(134);  // F12
    default:
      return kUnknownKey;
  }
}

// Alt with a letter or digit, as the PC keyboard reported it.
std::string scan_for_alt(char c) {
  static const char* const kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static const int kFirstScan[] = {16, 30, 44};
  char lower = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  for (int r = 0; r < 3; ++r) {
    if (const char* p = std::strchr(kRows[r], lower); p && lower)
      return extended(kFirstScan[r] + static_cast<int>(p - kRows[r]));
  }
  if (c >= '1' && c <= '9') return extended(120 + c - '1');
  if (c == '0') return extended(129);
  return kUnknownKey;
}

}  // namespace

std::string decode_key(std::string_view bytes, std::size_t& used,
                       bool complete) {
  used = 0;
  if (bytes.empty()) return {};
  if (bytes[0] != kEsc) {
    used = 1;
    return std::string(1, bytes[0]);
  }
  if (bytes.size() == 1) {
    if (!complete) return {};  // the rest of a sequence may be on its way
    used = 1;
    return std::string(1, kEsc);
  }
  char second = bytes[1];
  if (second == '[') {
    // ESC [ parameters intermediates final; the Linux console sends
    // ESC [ [ A to E for F1 to F5.
    if (bytes.size() >= 3 && bytes[2] == '[') {
      if (bytes.size() < 4) {
        if (!complete) return {};
        used = bytes.size();
        return kUnknownKey;
      }
      used = 4;
      char f = bytes[3];
      return f >= 'A' && f <= 'E' ? extended(59 + f - 'A') : kUnknownKey;
    }
    std::size_t i = 2;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x20 &&
           static_cast<unsigned char>(bytes[i]) <= 0x3f)
      ++i;
    if (i == bytes.size()) {
      if (!complete) return {};
      used = i;
      return kUnknownKey;
    }
    used = i + 1;
    char final = bytes[i];
    if (final == '~') {
      int code = std::atoi(std::string(bytes.substr(2, i - 2)).c_str());
      return scan_for_tilde(code);
    }
    if (static_cast<unsigned char>(final) < 0x40 ||
        static_cast<unsigned char>(final) > 0x7e)
      return kUnknownKey;
    return scan_for_final(final);
  }
  if (second == 'O') {
    if (bytes.size() < 3) {
      if (!complete) return {};
      used = 2;
      return scan_for_alt('O');
    }
    used = 3;
    return scan_for_final(bytes[2]);
  }
  if (second == kEsc) {  // two escapes: the first stands alone
    used = 1;
    return std::string(1, kEsc);
  }
  used = 2;
  return scan_for_alt(second);
}

std::string ScriptedKeyboard::poll_key() {
  if (next_ >= keys_.size()) return {};
  return keys_[next_++];
}

std::string ScriptedKeyboard::wait_key() {
  ++waits_;
  return poll_key();
}

}  // namespace zt
