// Safe replacement of data files by completed temporary files.
//
//   const FileReplacement r[] = {{"REVIEW.TMP", "REVIEW.ZTF"}, ...};
//   replace_files(fs, r, &renamed);
//
// First every temporary takes its target's permission bits and is synced;
// only then is each renamed over its target (so a target is never missing
// nor partly written), in the order given, and the directory is synced once.
// A failure before the first rename leaves every target as it was; a failure
// among the renames leaves the first ones replaced, complete, and the rest
// untouched, their temporaries still in place; `renamed`, when given, tells
// how many were renamed.
#ifndef ZT_COMMON_REPLACEMENT_H_
#define ZT_COMMON_REPLACEMENT_H_

#include <cstddef>
#include <span>
#include <string_view>

#include "common/file_system.h"

namespace zt {

struct FileReplacement {
  std::string_view temp;
  std::string_view target;
};

void replace_files(FileSystem& fs,
                   std::span<const FileReplacement> replacements,
                   std::size_t* renamed = nullptr);
void replace_file(FileSystem& fs, std::string_view temp,
                  std::string_view target);

}  // namespace zt

#endif  // ZT_COMMON_REPLACEMENT_H_
