#include "common/cp437.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zt {

namespace {

// Byte to code point.  Made by scripts/make-cp437-table.py from glibc
// iconv's IBM437, which follows Unicode's published mapping of code page
// 437, and checked there against Python's cp437 codec; do not edit by hand.
// The PC's screen showed 0x01-0x1F and 0x7F as symbols (smileys, arrows),
// but the mapping gives the control characters themselves, as Python's
// codec does: that is what keeps the text lossless both ways.
constexpr std::array<char16_t, 256> kCodePoints = {
    // BEGIN TABLE
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,  // 0x00
    0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,  // 0x08
    0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,  // 0x10
    0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,  // 0x18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 0x20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 0x28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 0x30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 0x38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 0x40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 0x48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 0x50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 0x58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 0x60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 0x68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 0x70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,  // 0x78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
    // END TABLE
};

// What one byte becomes in an output form: at most six bytes ("\u2591",
// three of UTF-8, "\x1b").  Eight bytes in all, so that a piece is stored
// whole in one move and `size` then says how much of it counts.
struct Piece {
  char bytes[7] = {};
  unsigned char size = 0;
  constexpr void put(char c) { bytes[size++] = c; }
};
static_assert(sizeof(Piece) == 8);

constexpr char kHex[] = "0123456789abcdef";

constexpr bool is_control(char32_t c) { return c < 0x20 || c == 0x7f; }

constexpr Piece utf8_piece(char32_t c) {
  Piece p;
  if (c < 0x80) {
    p.put(static_cast<char>(c));
  } else if (c < 0x800) {
    p.put(static_cast<char>(0xc0 | (c >> 6)));
    p.put(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    // Code page 437 reaches nothing above U+FFFF.
    p.put(static_cast<char>(0xe0 | (c >> 12)));
    p.put(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    p.put(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return p;
}

// A NUL is what the PC's screen showed it as, a space: spreadsheet programs
// and importers drop it or cut the field there.
constexpr Piece csv_piece(char32_t c) {
  if (c == 0) return utf8_piece(' ');
  if (c != '"') return utf8_piece(c);
  Piece p;
  p.put('"');
  p.put('"');
  return p;
}

constexpr Piece json_piece(char32_t c) {
  Piece p;
  // The characters JSON has a short escape for.
  constexpr std::pair<char32_t, char> kShortEscapes[] = {
      {'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
      {'\n', 'n'}, {'\f', 'f'},  {'\r', 'r'}};
  for (const auto& [character, letter] : kShortEscapes) {
    if (c == character) {
      p.put('\\');
      p.put(letter);
      return p;
    }
  }
  if (c < 0x80 && !is_control(c)) {
    p.put(static_cast<char>(c));
    return p;
  }
  p.put('\\');
  p.put('u');
  for (int shift = 12; shift >= 0; shift -= 4) p.put(kHex[(c >> shift) & 15]);
  return p;
}

constexpr Piece hex_piece(unsigned char byte) {
  Piece p;
  p.put('\\');
  p.put('x');
  p.put(kHex[byte >> 4]);
  p.put(kHex[byte & 15]);
  return p;
}

constexpr Piece terminal_piece(unsigned char byte, bool utf8) {
  char32_t c = kCodePoints[byte];
  if (is_control(c) || c == '\\' || (!utf8 && c >= 0x80))
    return hex_piece(byte);
  return utf8_piece(c);
}

// Eight bytes at a time: which of them may not stand for themselves, by the
// usual bit tricks (a byte below n, a byte equal to c).  Nearly all of the
// text is plain ASCII and is copied a word at a time.  A trick may also
// flag a byte after one it rightly flags (a borrow runs into the next
// byte), never one before it, so the first flag (lowest in a little-endian
// word) is always right.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
constexpr std::uint64_t any_below(std::uint64_t x, unsigned n) {
  return (x - kOnes * n) & ~x & kHighs;
}
constexpr std::uint64_t any_equal(std::uint64_t x, unsigned char c) {
  return any_below(x ^ (kOnes * c), 1);
}

// The bytes each form must look at: every byte above 0x7F, and some of
// these.
enum Specials : unsigned {
  kControls = 1,  // 0x00-0x1F and 0x7F
  kQuote = 2,
  kBackslash = 4,
  kNul = 8,  // among the controls, alone
};

template <unsigned kSpecials>
constexpr std::uint64_t special_bytes(std::uint64_t x) {
  std::uint64_t flags = x & kHighs;
  if (kSpecials & kControls) flags |= any_below(x, 0x20) | any_equal(x, 0x7f);
  if (kSpecials & kQuote) flags |= any_equal(x, '"');
  if (kSpecials & kBackslash) flags |= any_equal(x, '\\');
  if (kSpecials & kNul) flags |= any_below(x, 1);
  return flags;
}

#if defined(__SSE2__)
// The same test on sixteen bytes, as a bit a byte.  A signed comparison
// below 0x20 takes the bytes above 0x7F with the control bytes.
template <unsigned kSpecials>
unsigned special_bytes(__m128i x) {
  auto equal = [&x](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  __m128i flags = x;
  if (kSpecials & kControls) {
    flags = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), equal(0x7f));
  }
  if (kSpecials & kQuote) flags = _mm_or_si128(flags, equal('"'));
  if (kSpecials & kBackslash) flags = _mm_or_si128(flags, equal('\\'));
  if (kSpecials & kNul) flags = _mm_or_si128(flags, equal(0));
  return static_cast<unsigned>(_mm_movemask_epi8(flags));
}
#endif

// The pieces of all 256 bytes for one output form, and the bytes its word
// test flags (kSpecials).
template <unsigned kSpecials>
struct Form {
  std::array<Piece, 256> pieces{};
};

template <unsigned kSpecials, typename Make>
constexpr Form<kSpecials> make_form(Make make) {
  Form<kSpecials> form;
  for (int b = 0; b < 256; ++b) {
    form.pieces[b] = make(static_cast<unsigned char>(b));
    // A byte that does not stand for itself must be flagged.
    bool plain = form.pieces[b].size == 1 &&
                 form.pieces[b].bytes[0] == static_cast<char>(b);
    if (!plain && special_bytes<kSpecials>(kOnes * b) == 0)
      throw "a byte that needs its piece is not flagged";
  }
  return form;
}

constexpr auto kUtf8 =
    make_form<0>([](unsigned char b) { return utf8_piece(kCodePoints[b]); });
constexpr auto kCsv = make_form<kQuote | kNul>(
    [](unsigned char b) { return csv_piece(kCodePoints[b]); });
constexpr auto kJson = make_form<kControls | kQuote | kBackslash>(
    [](unsigned char b) { return json_piece(kCodePoints[b]); });
constexpr auto kTerminalAscii = make_form<kControls | kBackslash>(
    [](unsigned char b) { return terminal_piece(b, false); });
constexpr auto kTerminalUtf8 = make_form<kControls | kBackslash>(
    [](unsigned char b) { return terminal_piece(b, true); });

std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

char* put_piece(const Piece& piece, char* out) {
  std::memcpy(out, piece.bytes, sizeof piece);
  return out + piece.size;
}

// The first `count` (1 to 8) bytes of a little-endian word of text: the
// whole word is stored, and where a byte is flagged the output moves on
// only past the plain bytes before it, its piece is stored over the rest,
// and the word goes on after it.
template <unsigned kSpecials>
char* put_word(const Form<kSpecials>& form, char* out, std::uint64_t word,
               int count) {
  for (;;) {
    std::uint64_t flags = special_bytes<kSpecials>(word);
    if (count < 8) flags &= (std::uint64_t{1} << (8 * count)) - 1;
    std::memcpy(out, &word, sizeof word);
    if (flags == 0) return out + count;
    int plain = std::countr_zero(flags) / 8;
    out = put_piece(form.pieces[(word >> (8 * plain)) & 0xff], out + plain);
    count -= plain + 1;
    if (count == 0) return out;
    word >>= 8 * (plain + 1);  // plain + 1 < 8, since bytes are left
  }
}

template <unsigned kSpecials>
char* put_form(const Form<kSpecials>& form, char* out, std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  if constexpr (std::endian::native != std::endian::little) {
    for (; p < end; ++p)
      out = put_piece(form.pieces[static_cast<unsigned char>(*p)], out);
    return out;
  }
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has the instructions; the
  // flags here are exact.
  while (end - p >= 16) {
    __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
    unsigned flags = special_bytes<kSpecials>(text);
    if (flags == 0) {
      p += 16;
      out += 16;
      continue;
    }
    int plain = std::countr_zero(flags);
    p += plain;
    out = put_piece(form.pieces[static_cast<unsigned char>(*p++)], out + plain);
  }
#endif
  for (; end - p >= 8; p += 8) {
    std::uint64_t word = load_word(p);
    if (special_bytes<kSpecials>(word) != 0) {
      out = put_word(form, out, word, 8);
      continue;
    }
    std::memcpy(out, &word, sizeof word);
    out += 8;
  }
  int rest = static_cast<int>(end - p);
  if (rest == 0) return out;
  std::uint64_t word = 0;
  if (bytes.size() >= 8) {
    // The last eight bytes, the ones already written shifted out.
    word = load_word(end - 8) >> (8 * (8 - rest));
  } else {
    for (int i = 0; i < rest; ++i)
      word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  // Most fields end in plain bytes (padding): that case stays here.
  std::uint64_t rest_mask = (std::uint64_t{1} << (8 * rest)) - 1;
  if ((special_bytes<kSpecials>(word) & rest_mask) != 0)
    return put_word(form, out, word, rest);
  std::memcpy(out, &word, sizeof word);
  return out + rest;
}

template <unsigned kSpecials>
void append_form(const Form<kSpecials>& form, std::string& out,
                 std::string_view bytes) {
  std::size_t at = out.size();
  out.resize(at + max_encoded_size(bytes.size()));
  out.resize(static_cast<std::size_t>(put_form(form, out.data() + at, bytes) -
                                      out.data()));
}

// The code points of the bytes above 0x7F in order, with their bytes: the
// table the other way round, for a binary search.
struct Inverse {
  char16_t code_point;
  unsigned char byte;
};
constexpr std::array<Inverse, 128> kInverse = [] {
  std::array<Inverse, 128> inverse{};
  for (int b = 0; b < 128; ++b)
    inverse[b] = {kCodePoints[128 + b], static_cast<unsigned char>(128 + b)};
  for (std::size_t i = 1; i < inverse.size(); ++i) {
    for (std::size_t j = i;
         j > 0 && inverse[j - 1].code_point > inverse[j].code_point; --j)
      std::swap(inverse[j - 1], inverse[j]);
  }
  for (std::size_t i = 1; i < inverse.size(); ++i) {
    if (inverse[i - 1].code_point == inverse[i].code_point)
      throw "two bytes decode to one code point";
    if (inverse[i].code_point < 0x80)
      throw "a byte above 0x7F decodes to ASCII";
  }
  return inverse;
}();

}  // namespace

char32_t cp437_to_unicode(unsigned char byte) { return kCodePoints[byte]; }

int unicode_to_cp437(char32_t c) {
  if (c < 0x80) return static_cast<int>(c);
  auto it = std::lower_bound(
      kInverse.begin(), kInverse.end(), c,
      [](const Inverse& e, char32_t code) { return e.code_point < code; });
  if (it == kInverse.end() || it->code_point != c) return -1;
  return it->byte;
}

void append_cp437_as_utf8(std::string& out, std::string_view bytes) {
  append_form(kUtf8, out, bytes);
}

std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_cp437_as_utf8(out, bytes);
  return out;
}

char* put_cp437_as_utf8(char* out, std::string_view bytes) {
  return put_form(kUtf8, out, bytes);
}

char* put_csv_text(char* out, std::string_view bytes) {
  return put_form(kCsv, out, bytes);
}

char* put_json_text(char* out, std::string_view bytes) {
  return put_form(kJson, out, bytes);
}

void append_json_string(std::string& out, std::string_view bytes) {
  out += '"';
  append_form(kJson, out, bytes);
  out += '"';
}

std::string json_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  append_json_string(out, bytes);
  return out;
}

void append_for_terminal(std::string& out, std::string_view bytes,
                         TerminalCharset charset) {
  append_form(
      charset == TerminalCharset::kUtf8 ? kTerminalUtf8 : kTerminalAscii, out,
      bytes);
}

std::string for_terminal(std::string_view bytes, TerminalCharset charset) {
  std::string out;
  append_for_terminal(out, bytes, charset);
  return out;
}

}  // namespace zt
