// Number text: numbers as the programs store them in fields and show them.
#ifndef ZT_COMMON_NUMBERS_H_
#define ZT_COMMON_NUMBERS_H_

#include <string>
#include <string_view>

namespace zt {

// The decimal digits of x after a space (x >= 0) or "-" (x < 0).
std::string number_text(long long x);
// The number at the start of the text: leading spaces skipped, an optional
// sign, digits; 0 without digits.
long long text_number(std::string_view text);

}  // namespace zt

#endif  // ZT_COMMON_NUMBERS_H_
