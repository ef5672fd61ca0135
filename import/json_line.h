// One line of JSON Lines parsed into a small tree that keeps what an
// importer must see and a document model drops: every member, a member
// given twice included, and where each one was found.
//
//   JsonLine line;
//   if (!line.parse(text)) report(line.error_column(), line.error());
//   for (int m = line.first_child(line.root()); m >= 0; m = line.next(m))
//     look_at(line.node(m).key, line.node(m));
//
// The parsing is RapidJSON's event-driven reader, over the text in place:
// strings are decoded where they lie, so `text` must stay alive and
// unchanged while the tree is used.  The strings are not checked to be
// UTF-8 here: the caller decodes them further and checks them there.  A
// NUL byte in the text, which JSON never holds outside a string's escapes,
// is refused.
#ifndef ZT_IMPORT_JSON_LINE_H_
#define ZT_IMPORT_JSON_LINE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zt {

class JsonLine {
 public:
  struct Node {
    enum class Kind {
      kNull,
      kBool,
      kInteger,
      kNumber,
      kString,
      kObject,
      kArray
    };
    Kind kind = Kind::kNull;
    std::string_view key;          // as a member of an object; empty otherwise
    std::string_view text;         // a string's decoded UTF-8
    std::int64_t integer = 0;      // an integer's value (kInteger)
    bool integer_too_big = false;  // an integer beyond 64 bits
    std::size_t offset = 0;      // where its value starts in the line, in bytes
    std::size_t key_offset = 0;  // where its member's name starts
    int first_child = -1;
    int next_sibling = -1;
  };

  // Parses `text` (one line, without its line end), which it decodes in
  // place: offsets and columns are to be taken from a copy made before.  False
  // for text that is not one JSON value, with error() and error_offset() saying
  // why and where.
  bool parse(std::string& text) {
    text.reserve(text.size() + kSlack);
    return parse(text.data(), text.size());
  }
  // The same for the `size` bytes at `text`, followed by one more byte that
  // may be overwritten (a line feed, say) and kSlack more that are read.
  bool parse(char* text, std::size_t size);

  // The reader scans sixteen aligned bytes at a time, and so may read up to
  // fifteen past the end of a string (never into another page): so much
  // memory after the text must belong to it.
  static constexpr std::size_t kSlack = 16;

  int root() const { return nodes_.empty() ? -1 : 0; }
  const Node& node(int i) const { return nodes_[i]; }
  int first_child(int i) const { return nodes_[i].first_child; }
  int next(int i) const { return nodes_[i].next_sibling; }

  const std::string& error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }

  // The column (from 1, in characters) of byte `offset` of `text`.
  static std::size_t column(std::string_view text, std::size_t offset);

 private:
  friend class JsonLineBuilder;
  std::vector<Node> nodes_;
  std::string error_;
  std::size_t error_offset_ = 0;
};

}  // namespace zt

#endif  // ZT_IMPORT_JSON_LINE_H_
