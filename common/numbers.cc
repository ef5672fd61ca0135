#include "common/numbers.h"

#include <limits>
#include <string>

namespace zt {

std::string number_text(long long x) {
  if (x < 0) return std::to_string(x);  // "-" then the digits
  return " " + std::to_string(x);
}

long long text_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr long long kMax = std::numeric_limits<long long>::max();
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    // Saturate rather than overflow: such a number matches no record anyway.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace zt
