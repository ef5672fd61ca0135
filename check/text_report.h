// zt-check's report for a person: short aligned lines of what the
// examination (examine.h) found.
#ifndef ZT_CHECK_TEXT_REPORT_H_
#define ZT_CHECK_TEXT_REPORT_H_

#include <ostream>

#include "check/examine.h"
#include "common/runtime.h"

namespace zt {

// Text from the data files (code page 437) comes out in the terminal's
// characters, control bytes as \xNN (see for_terminal in cp437.h).
void print_report(const CheckReport& report, std::ostream& out,
                  TerminalCharset charset = TerminalCharset::kAscii);

}  // namespace zt

#endif  // ZT_CHECK_TEXT_REPORT_H_
