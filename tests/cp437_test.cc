// Code page 437 text in its three output forms.  That the table itself is
// code page 437 (Python's codec, byte for byte) is shown end to end, where
// Python decodes the programs' JSON.
#include "common/cp437.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zt {
namespace {

// The code points of a JSON string literal of the form json_string writes.
std::u32string parse_json_string(const std::string& literal) {
  EXPECT_GE(literal.size(), 2u);
  EXPECT_EQ(literal.front(), '"');
  EXPECT_EQ(literal.back(), '"');
  std::u32string text;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    char c = literal[i];
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "not printable ASCII: " << int(c);
    if (c != '\\') {
      EXPECT_NE(c, '"');
      text += static_cast<char32_t>(c);
      continue;
    }
    char e = literal[++i];
    switch (e) {
      case '"':
        text += U'"';
        break;
      case '\\':
        text += U'\\';
        break;
      case 'b':
        text += U'\b';
        break;
      case 't':
        text += U'\t';
        break;
      case 'n':
        text += U'\n';
        break;
      case 'f':
        text += U'\f';
        break;
      case 'r':
        text += U'\r';
        break;
      case 'u':
        text += static_cast<char32_t>(
            std::stoul(literal.substr(i + 1, 4), nullptr, 16));
        i += 4;
        break;
      default:
        ADD_FAILURE() << "unknown escape \\" << e;
    }
  }
  return text;
}

TEST(Cp437, EveryByteHasACodePointOfItsOwnAndAsciiIsItself) {
  std::set<char32_t> seen;
  for (int b = 0; b < 256; ++b) {
    char32_t c = cp437_to_unicode(static_cast<unsigned char>(b));
    EXPECT_TRUE(seen.insert(c).second) << "byte " << b;
    if (b < 0x80) {
      EXPECT_EQ(c, static_cast<char32_t>(b));
    }
  }
  EXPECT_EQ(cp437_to_unicode(0x90), U'\u00c9');
  EXPECT_EQ(cp437_to_unicode(0xb0), U'\u2591');
  EXPECT_EQ(cp437_to_unicode(0xff), U'\u00a0');
}

TEST(Cp437, EveryByteComesOutAsItsCharacterInJsonAndUtf8) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    std::string byte(1, static_cast<char>(b));
    char32_t c = cp437_to_unicode(static_cast<unsigned char>(b));
    EXPECT_EQ(parse_json_string(json_string(byte)), std::u32string(1, c));
    std::string utf8 = cp437_to_utf8(byte);
    std::size_t expected_length = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    EXPECT_EQ(utf8.size(), expected_length);
  }
  EXPECT_EQ(cp437_to_utf8("AM\x90LIE \xb0"), "AM\u00c9LIE \u2591");
  EXPECT_EQ(json_string("AM\x90LIE\n\"\\\x7f"),
            "\"AM\\u00c9LIE\\n\\\"\\\\\\u007f\"");
}

// Plain ASCII is copied sixteen or eight bytes at a time, the last bytes
// of a text in one word: a byte that needs escaping must be found at every
// place in and around those blocks, next to any other byte.
TEST(Cp437, TextCopiedInWordsEqualsTextByteByByte) {
  const std::string specials =
      std::string("\x00\x01\x1f\"\\\x7f\x80\x90\xff", 9) + "~ ";
  auto csv_text = [](std::string_view bytes) {
    std::string out(max_encoded_size(bytes.size()), '\0');
    out.resize(
        static_cast<std::size_t>(put_csv_text(out.data(), bytes) - out.data()));
    return out;
  };
  for (std::size_t length :
       {1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 25u, 31u, 33u, 73u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (char special : specials) {
        std::string text(length, 'a');
        text[at] = special;
        SCOPED_TRACE(testing::Message()
                     << length << " " << at << " " << int(special));
        std::string json = "\"", utf8, ascii, terminal, csv;
        for (char c : text) {
          std::string one(1, c);
          csv += c == '"' ? "\"\"" : c == '\0' ? " " : cp437_to_utf8(one);
          json += json_string(one).substr(1, json_string(one).size() - 2);
          utf8 += cp437_to_utf8(one);
          ascii += for_terminal(one, TerminalCharset::kAscii);
          terminal += for_terminal(one, TerminalCharset::kUtf8);
        }
        EXPECT_EQ(json_string(text), json + "\"");
        EXPECT_EQ(cp437_to_utf8(text), utf8);
        EXPECT_EQ(csv_text(text), csv);
        EXPECT_EQ(for_terminal(text, TerminalCharset::kAscii), ascii);
        EXPECT_EQ(for_terminal(text, TerminalCharset::kUtf8), terminal);
      }
    }
  }
}

TEST(Cp437, TheTerminalGetsNoControlCharacters) {
  struct Case {
    const char* bytes;
    const char* ascii;
    const char* utf8;
  };
  const Case kCases[] = {
      {"AM\x90LIE", "AM\\x90LIE", "AM\u00c9LIE"},
      // An escape sequence from the data must not reach the terminal.
      {"\x1b[2J", "\\x1b[2J", "\\x1b[2J"},
      {"a\tb\x7f", "a\\x09b\\x7f", "a\\x09b\\x7f"},
      // The backslash is escaped too, so that \xNN is never ambiguous.
      {"C:\\DOS", "C:\\x5cDOS", "C:\\x5cDOS"},
      {"\xb0\xdb \xe1", "\\xb0\\xdb \\xe1", "\u2591\u2588 \u00df"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(for_terminal(c.bytes, TerminalCharset::kAscii), c.ascii);
    EXPECT_EQ(for_terminal(c.bytes, TerminalCharset::kUtf8), c.utf8);
  }
  std::string nul("x\0y", 3);
  EXPECT_EQ(for_terminal(nul, TerminalCharset::kUtf8), "x\\x00y");
}

}  // namespace
}  // namespace zt
