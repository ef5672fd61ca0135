#include "common/directory_lock.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/names.h"
#include "common/records.h"
#include "common/replacement.h"

namespace zt {

LockFileAccess lock_file_mode(FileSystem& fs) {
  LockFileAccess access;
  const std::vector<std::string> entries = fs.list();
  for (std::string_view name : {kReviewFile, kJournalFile}) {
    // Only the bits are chosen here: two entries that differ by case are
    // refused by whatever uses them, and either one does for this.
    auto entry = std::find(entries.begin(), entries.end(), name);
    if (entry == entries.end())
      entry = std::find_if(
          entries.begin(), entries.end(),
          [&](const std::string& e) { return upper_case(e) == name; });
    if (entry == entries.end()) continue;
    std::optional<FileInfo> info = fs.stat(*entry);
    if (!info || !info->regular) continue;
    if (info->mode & 020) {
      access.mode |= 060;
      access.group = info->group;
    }
    if (info->mode & 002) access.mode |= 006;
    break;
  }
  return access;
}

void take_directory_lock(FileSystem& fs) {
  if (holds_anything_to_change(fs) && fs.lock_directory([&] {
        return lock_file_mode(fs);
      }) == LockAttempt::kBusy)
    throw Refusal(std::string(kDirectoryBusy));
}

void require_directory_lock(FileSystem& fs) {
  switch (fs.lock_directory([&] { return lock_file_mode(fs); })) {
    case LockAttempt::kTaken:
      return;
    case LockAttempt::kBusy:
      throw Refusal(std::string(kDirectoryBusy));
    case LockAttempt::kUnavailable:
      if (std::string why = fs.lock_trouble(); !why.empty())
        throw Refusal(why + "; nothing was changed");
      return;
  }
}

}  // namespace zt
