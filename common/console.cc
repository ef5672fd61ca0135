#include "common/console.h"

#include <algorithm>
#include <string>

namespace zt {

// -------------------------------------------------------------- ScreenModel

ScreenModel::ScreenModel() : cells_(kRows, std::string(kColumns, ' ')) {}

void ScreenModel::clear_screen() {
  for (auto& row : cells_) row.assign(kColumns, ' ');
  row_ = column_ = 1;
  ++clears_;
}

void ScreenModel::locate(int row, int column) {
  row_ = std::clamp(row, 1, kRows);
  column_ = std::clamp(column, 1, kColumns);
}

void ScreenModel::print_line(std::string_view text) {
  ++prints_;
  printed_.emplace_back(text);
  for (char c : text) {
    if (column_ > kColumns) {  // wraps like the text screen did
      column_ = 1;
      ++row_;
    }
    if (row_ > kRows) {
      cells_.erase(cells_.begin());
      cells_.emplace_back(kColumns, ' ');
      row_ = kRows;
    }
    cells_[row_ - 1][column_ - 1] = c;
    ++column_;
  }
  column_ = 1;
  if (++row_ > kRows) {
    cells_.erase(cells_.begin());
    cells_.emplace_back(kColumns, ' ');
    row_ = kRows;
  }
}

void ScreenModel::sound(int frequency, int ticks) {
  tones_.emplace_back(frequency, ticks);
}

std::string ScreenModel::row(int row) const { return cells_.at(row - 1); }

std::string ScreenModel::at(int row, int column, int length) const {
  return cells_.at(row - 1).substr(column - 1, length);
}

}  // namespace zt
