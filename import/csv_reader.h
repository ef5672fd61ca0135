// CSV read as zt-export writes it (RFC 4180), and as spreadsheet programs
// save it again: fields separated by commas, rows ended by CR LF or LF,
// a field in double quotes when it holds a comma, a quote or a line end,
// each quote inside doubled; a UTF-8 byte-order mark at the start skipped.
//
//   CsvReader csv(input);
//   std::vector<CsvReader::Field> row;
//   while (csv.next(row)) use(csv.row_line(), row);
//
// A field remembers whether it was quoted: zt-import tells an empty field
// without quotes (no value) from a quoted one (empty text).  A quoted
// field's text is every byte between its quotes, line ends included as
// they are.  Empty lines are skipped.
//
// Error handling: text that is not CSV throws CsvError with the line and
// column (from 1, in bytes) where it was found; a failure to read the
// input throws Failure.
#ifndef ZT_IMPORT_CSV_READER_H_
#define ZT_IMPORT_CSV_READER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/input.h"

namespace zt {

struct CsvError {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;
};

class CsvReader {
 public:
  struct Field {
    std::string text;  // UTF-8, as given, quotes taken off
    bool quoted = false;
    std::size_t line = 0;    // where it starts
    std::size_t column = 0;  // (in bytes, from 1)
  };

  explicit CsvReader(Input& input);

  // The next row into `row`; false at the end of the input.
  bool next(std::vector<Field>& row);
  // The line the last row started on.
  std::size_t row_line() const { return row_line_; }

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  int peek();
  int get();
  [[noreturn]] void fail(std::string message) const;

  Input& input_;
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0, end_ = 0;
  bool ended_ = false;
  bool began_ = false;
  std::size_t line_ = 1, column_ = 1;
  std::size_t row_line_ = 0;
};

}  // namespace zt

#endif  // ZT_IMPORT_CSV_READER_H_
