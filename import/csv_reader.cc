#include "import/csv_reader.h"

#include <utility>

namespace zt {

CsvReader::CsvReader(Input& input) : input_(input), buffer_(new char[kPiece]) {}

int CsvReader::peek() {
  if (start_ == end_) {
    if (ended_) return -1;
    end_ = input_.read(buffer_.get(), kPiece);
    start_ = 0;
    if (end_ == 0) {
      ended_ = true;
      return -1;
    }
  }
  return static_cast<unsigned char>(buffer_[start_]);
}

int CsvReader::get() {
  int c = peek();
  if (c < 0) return c;
  ++start_;
  if (c == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  return c;
}

void CsvReader::fail(std::string message) const {
  throw CsvError{line_, column_, std::move(message)};
}

bool CsvReader::next(std::vector<Field>& row) {
  row.clear();
  if (!began_) {
    began_ = true;
    // The byte-order mark spreadsheet programs look for.
    if (peek() == 0xEF) {
      get();
      if (get() != 0xBB || get() != 0xBF) fail("a byte-order mark cut short");
      column_ = 1;
    }
  }
  // Empty lines are no rows.
  for (;;) {
    int c = peek();
    if (c < 0) return false;
    if (c == '\n') {
      get();
    } else if (c == '\r') {
      get();
      if (peek() != '\n') fail("a carriage return without a line feed");
    } else {
      break;
    }
  }
  row_line_ = line_;
  for (;;) {
    Field field;
    field.line = line_;
    field.column = column_;
    int c = peek();
    if (c == '"') {
      field.quoted = true;
      get();
      const std::size_t opened = line_;
      for (;;) {
        c = get();
        if (c < 0) {
          throw CsvError{opened, field.column,
                         "a quoted field that never ends"};
        }
        if (c == '"') {
          if (peek() != '"') break;
          get();
          field.text += '"';
        } else {
          field.text += static_cast<char>(c);
        }
      }
      c = peek();
      if (c >= 0 && c != ',' && c != '\r' && c != '\n')
        fail(
            "text after a quoted field's closing quote (a quote inside "
            "quotes is written twice)");
    } else {
      while (c >= 0 && c != ',' && c != '\r' && c != '\n') {
        if (c == '"')
          fail(
              "a quote in a field without quotes (such a field is put in "
              "quotes, and the quote written twice)");
        field.text += static_cast<char>(get());
        c = peek();
      }
    }
    row.push_back(std::move(field));
    c = get();
    if (c == ',') continue;
    if (c == '\r' && get() != '\n')
      fail("a carriage return without a line feed");
    return true;
  }
}

}  // namespace zt
