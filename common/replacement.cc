#include "common/replacement.h"

#include <optional>
#include <string>
#include <vector>

#include "common/names.h"

namespace zt {

void replace_files(FileSystem& fs,
                   std::span<const FileReplacement> replacements,
                   std::size_t* renamed) {
  std::size_t ignored = 0;
  if (renamed == nullptr) renamed = &ignored;
  *renamed = 0;
  struct Resolved {
    std::string temp, target;
  };
  std::vector<Resolved> resolved;
  for (const FileReplacement& r : replacements) {
    std::optional<std::string> temp_name = find_entry(fs, r.temp);
    if (!temp_name) {
      throw Failure(kFileNotFound,
                    "replace: " + std::string(r.temp) + " missing");
    }
    resolved.push_back({*temp_name, resolve_name(fs, r.target)});
  }

  // Every temporary complete on the disk, with its target's permission bits,
  // before any target is touched.  All modes are set before the first sync,
  // so that one commit of the file system's journal can carry them all.
  std::vector<FileSystem::Handle> handles;
  auto close_all = [&] {
    std::optional<Failure> first;
    for (FileSystem::Handle h : handles) {
      try {
        fs.close(h);
      } catch (const Failure& f) {
        if (!first) first = f;
      }
    }
    handles.clear();
    if (first) throw *first;
  };
  try {
    for (const Resolved& r : resolved) {
      std::optional<FileInfo> target_info = fs.stat(r.target);
      handles.push_back(fs.open(r.temp, OpenMode::kReadOnlyNoFollow));
      if (target_info) fs.set_mode(handles.back(), target_info->mode);
    }
    for (FileSystem::Handle h : handles) fs.sync(h);
  } catch (const Failure&) {
    try {
      close_all();
    } catch (const Failure&) {
    }
    throw;
  }
  close_all();

  for (const Resolved& r : resolved) {
    fs.rename(r.temp, r.target);
    ++*renamed;
  }
  fs.sync_directory();
}

void replace_file(FileSystem& fs, std::string_view temp,
                  std::string_view target) {
  const FileReplacement one[] = {{temp, target}};
  replace_files(fs, one);
}

}  // namespace zt
