// Code page 437: the PC text the data files hold, as Unicode.
//
// The database application wrote its text in the PC's own character set,
// code page 437.  Every one of the 256 bytes decodes to a code point of its
// own, control bytes included (0x00-0x1F and 0x7F decode to U+0000-U+001F
// and U+007F), so the decoding is lossless: encoding the text back as code
// page 437 (Python's "cp437" codec) gives the original bytes.
//
//   char32_t c = cp437_to_unicode(0x90);             // U+00C9, E acute
//   std::string text = cp437_to_utf8("AM\x90LIE");   // "AMÉLIE" in UTF-8
//   std::string json;
//   append_json_string(json, "AM\x90LIE");           // "AM\u00c9LIE"
//   append_for_terminal(line, "AM\x90LIE", TerminalCharset::kAscii);
//                                                    // AM\x90LIE
//
// For output built in bulk, the put_* forms write into a buffer the caller
// has made room in, with no allocation:
//
//   char* end = put_json_text(buffer, field);   // at least
//                                               //
//                                               max_encoded_size(field.size())
//                                               // bytes free at buffer
#ifndef ZT_COMMON_CP437_H_
#define ZT_COMMON_CP437_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace zt {

// The code point of one byte of code page 437.
char32_t cp437_to_unicode(unsigned char byte);

// The byte of code page 437 that decodes to `c`, or -1 when none does: the
// exact inverse of cp437_to_unicode, so that text decoded from the files
// encodes back to the bytes it came from.
int unicode_to_cp437(char32_t c);

// Code page 437 text as UTF-8, appended to `out` or returned.
void append_cp437_as_utf8(std::string& out, std::string_view bytes);
std::string cp437_to_utf8(std::string_view bytes);

// Code page 437 text as a JSON string literal, quotes included, in plain
// ASCII: the quote and the backslash escaped; the control characters
// U+0000-U+001F as JSON requires (\b, \t, \n, \f, \r, the others as
// \u00XX) and U+007F as \u007f, so that the text cannot move a terminal's
// cursor; every character above U+007F as \uXXXX (lower-case hex).  Code
// page 437 reaches no code point above U+FFFF, so no surrogate pairs arise.
void append_json_string(std::string& out, std::string_view bytes);
std::string json_string(std::string_view bytes);

// The room the put_* functions need for `bytes` bytes of text: six bytes a
// byte at most ("\u2591"), and eight of scratch after the text, which they
// may overwrite.
constexpr std::size_t max_encoded_size(std::size_t bytes) {
  return 6 * bytes + 8;
}

// The text of `bytes` at `out`, returning the end of what was written:
// UTF-8 as cp437_to_utf8; UTF-8 for the inside of a quoted CSV field (RFC
// 4180), each quote doubled and a NUL byte as a space, as the PC's screen
// showed it; the inside of a JSON string literal as append_json_string,
// without the quotes around it.
char* put_cp437_as_utf8(char* out, std::string_view bytes);
char* put_csv_text(char* out, std::string_view bytes);
char* put_json_text(char* out, std::string_view bytes);

// What a terminal shows: the characters of a UTF-8 locale, or only ASCII.
enum class TerminalCharset { kAscii, kUtf8 };

// Code page 437 text for a person at a terminal, appended to `out`.  The
// control characters (U+0000-U+001F, U+007F) and the backslash come out as
// \xNN, the byte's value in lower-case hex, so that the text can neither
// move the cursor nor be mistaken for an escape; under kUtf8 every other
// byte is its character in UTF-8, under kAscii every byte above 0x7F is
// \xNN too.
void append_for_terminal(std::string& out, std::string_view bytes,
                         TerminalCharset charset);
std::string for_terminal(std::string_view bytes, TerminalCharset charset);

}  // namespace zt

#endif  // ZT_COMMON_CP437_H_
