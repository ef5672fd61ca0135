#include "import/json_line.h"

#include <cctype>
#include <cstring>

// The reader scans strings sixteen bytes at a time where the processor
// has the instructions (every x86-64 has SSE2): most of an export is the
// padding of its fields.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include "rapidjson/error/en.h"
#include "rapidjson/reader.h"

namespace zt {

// RapidJSON's events into the tree.
class JsonLineBuilder
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonLineBuilder> {
 public:
  JsonLineBuilder(JsonLine& line, rapidjson::InsituStringStream& stream)
      : line_(line), stream_(stream) {}

  bool Null() { return add(JsonLine::Node::Kind::kNull, 4); }
  bool Bool(bool b) { return add(JsonLine::Node::Kind::kBool, b ? 4 : 5); }
  bool Int(int i) { return integer(i); }
  bool Uint(unsigned i) { return integer(i); }
  bool Int64(std::int64_t i) { return integer(i); }
  bool Uint64(std::uint64_t i) {
    if (i > static_cast<std::uint64_t>(INT64_MAX)) {
      add(JsonLine::Node::Kind::kInteger);
      line_.nodes_.back().integer_too_big = true;
      return true;
    }
    return integer(static_cast<std::int64_t>(i));
  }
  bool Double(double) { return add(JsonLine::Node::Kind::kNumber); }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    add(JsonLine::Node::Kind::kString);
    line_.nodes_.back().text = std::string_view(str, length);
    return true;
  }
  bool StartObject() { return open(JsonLine::Node::Kind::kObject); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    key_ = std::string_view(str, length);
    key_offset_ = stream_.Tell();
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(JsonLine::Node::Kind::kArray); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  bool integer(std::int64_t value) {
    add(JsonLine::Node::Kind::kInteger);
    line_.nodes_.back().integer = value;
    return true;
  }

  // The reader calls with the stream at the start of a number, a string or
  // a key (it parses them from a copy of the stream), and past a literal
  // (`behind`: its length) or a container's first character.
  bool add(JsonLine::Node::Kind kind, std::size_t behind = 0) {
    JsonLine::Node node;
    node.kind = kind;
    node.key = key_;
    key_ = {};
    const std::size_t at = stream_.Tell();
    node.offset = at >= behind ? at - behind : 0;
    node.key_offset = node.key.data() != nullptr ? key_offset_ : node.offset;
    const int index = static_cast<int>(line_.nodes_.size());
    if (!open_.empty()) {
      int& last = last_child_[open_.size() - 1];
      if (last < 0)
        line_.nodes_[open_.back()].first_child = index;
      else
        line_.nodes_[last].next_sibling = index;
      last = index;
    }
    line_.nodes_.push_back(node);
    return true;
  }
  bool open(JsonLine::Node::Kind kind) {
    add(kind, 1);
    open_.push_back(static_cast<int>(line_.nodes_.size()) - 1);
    last_child_.push_back(-1);
    return true;
  }
  bool close() {
    open_.pop_back();
    last_child_.pop_back();
    return true;
  }
  JsonLine& line_;
  rapidjson::InsituStringStream& stream_;
  std::string_view key_;
  std::size_t key_offset_ = 0;
  std::vector<int> open_;
  std::vector<int> last_child_;
};

bool JsonLine::parse(char* text, std::size_t size) {
  nodes_.clear();
  error_.clear();
  error_offset_ = 0;
  if (const void* nul = std::memchr(text, 0, size)) {
    error_offset_ =
        static_cast<std::size_t>(static_cast<const char*>(nul) - text);
    error_ = "a NUL byte, which JSON text never holds";
    return false;
  }
  // In place: the strings are decoded where they lie, the tree points at
  // them.  The reader stops at the NUL put after the line.
  text[size] = '\0';
  rapidjson::InsituStringStream stream(text);
  JsonLineBuilder builder(*this, stream);
  rapidjson::Reader reader;
  // The UTF-8 of every string is checked as it is decoded to code page 437
  // (which says which member and character is wrong), and a byte that is
  // not ASCII outside a string is no JSON: the reader's own check of it
  // would only look at it twice.
  rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseInsituFlag>(stream, builder);
  if (result.IsError()) {
    error_ = rapidjson::GetParseError_En(result.Code());
    // "Invalid encoding in string." and the like: the message without its
    // full stop, in lower case, as the others are.
    if (!error_.empty() && error_.back() == '.') error_.pop_back();
    if (!error_.empty()) error_[0] = static_cast<char>(std::tolower(error_[0]));
    error_offset_ = result.Offset();
    return false;
  }
  return true;
}

std::size_t JsonLine::column(std::string_view text, std::size_t offset) {
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return column;
}

}  // namespace zt
