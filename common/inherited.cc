#include "common/inherited.h"

#include <algorithm>

#include "common/journal.h"
#include "common/names.h"
#include "common/records.h"

namespace zt {

std::vector<std::string> own_file_names() {
  std::vector<std::string> names;
  for (std::string_view name :
       {kReviewFile, kIndexFile, kTitleFile, kLatestFile, kJournalFile})
    names.emplace_back(name);
  names.emplace_back(kLockFile);
  // The DOS programs' names too: a journal an earlier version wrote names
  // them, and its recovery puts them in place.
  for (std::string_view temp : kTemporaries) names.emplace_back(temp);
  for (std::string_view temp : kDosTemporaries) names.emplace_back(temp);
  for (std::size_t i = 0; i < kTemporaries.size(); ++i)
    names.push_back(aside_name(i));
  return names;
}

namespace {

std::string descriptor_name(int number) {
  switch (number) {
    case 0:
      return "standard input";
    case 1:
      return "standard output";
    case 2:
      return "standard error";
    default:
      return "descriptor " + std::to_string(number);
  }
}

}  // namespace

std::optional<InheritedRefusal> refuse_inherited_files(
    FileSystem& fs, std::string_view program) {
  const std::vector<InheritedDescriptor> inherited = fs.inherited_descriptors();
  // Standard streams on a terminal or pipes, as most runs have them, can
  // be no file of the database: the directory's entries need no look.
  if (std::none_of(inherited.begin(), inherited.end(),
                   [](const InheritedDescriptor& d) { return d.may_be_entry; }))
    return std::nullopt;
  const std::vector<std::string> own = own_file_names();
  // Which of the directory's entries are own files, by their identity.
  std::vector<std::pair<FileId, std::string>> files;
  for (const std::string& entry : fs.list()) {
    const std::string upper = upper_case(entry);
    if (std::find(own.begin(), own.end(), upper) == own.end()) continue;
    if (std::optional<FileInfo> info = fs.stat(entry))
      files.emplace_back(info->id, entry);
  }
  std::vector<std::string> found;
  bool output = false, error = false;
  for (const InheritedDescriptor& d : inherited) {
    auto file = std::find_if(files.begin(), files.end(),
                             [&](const auto& f) { return f.first == d.id; });
    if (file == files.end()) continue;
    found.push_back(descriptor_name(d.number) + " is " + file->second);
    output = output || d.number == 1;
    error = error || d.number == 2;
  }
  if (found.empty()) return std::nullopt;
  InheritedRefusal refusal;
  refusal.stream = !error    ? InheritedRefusal::Stream::kError
                   : !output ? InheritedRefusal::Stream::kOutput
                             : InheritedRefusal::Stream::kNone;
  if (refusal.stream == InheritedRefusal::Stream::kNone) return refusal;
  std::string what;
  for (std::size_t i = 0; i < found.size(); ++i) {
    what += i == 0 ? "" : i + 1 == found.size() ? " and " : ", ";
    what += found[i];
  }
  const bool one = found.size() == 1;
  refusal.line = std::string(program) + ": " + what +
                 (one ? ", a file" : ", files") + " of this database: run " +
                 std::string(program) + " again with " + (one ? "it" : "them") +
                 " elsewhere; nothing was changed";
  return refusal;
}

}  // namespace zt
