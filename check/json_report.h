// zt-check's report for programs: the facts the examination (examine.h)
// found, as one JSON object.
#ifndef ZT_CHECK_JSON_REPORT_H_
#define ZT_CHECK_JSON_REPORT_H_

#include <ostream>

#include "check/examine.h"

namespace zt {

// Text from the data files is decoded from code page 437 and written as
// json_string writes it (cp437.h), so the output is plain ASCII and valid
// JSON, and encoding a string as code page 437 gives the bytes back.
void print_json(const CheckReport& report, std::ostream& out);

}  // namespace zt

#endif  // ZT_CHECK_JSON_REPORT_H_
