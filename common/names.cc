#include <algorithm>
#include <string>

#include "common/runtime.h"

namespace zt {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return upper(x) == upper(y); });
}

bool glob(std::string_view pattern, std::string_view name) {
  // Iterative matcher with one back-tracking point per '*'.
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || upper(pattern[p]) == upper(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string upper_case(std::string_view name) {
  std::string result(name);
  std::transform(result.begin(), result.end(), result.begin(), upper);
  return result;
}

bool name_matches(std::string_view pattern, std::string_view name) {
  return glob(pattern, name);
}

std::optional<std::string> find_entry(FileSystem& fs, std::string_view name) {
  std::optional<std::string> found;
  for (const std::string& entry : fs.list()) {
    if (!same_name(entry, name)) continue;
    if (found) {
      // Under DOS these were one file; here we cannot tell which is meant.
      throw Failure(kPathFileAccessError,
                    "'" + *found + "' and '" + entry + "' differ only by case");
    }
    found = entry;
  }
  return found;
}

std::string resolve_name(FileSystem& fs, std::string_view name) {
  if (auto entry = find_entry(fs, name)) return *entry;
  return upper_case(name);
}

std::uint64_t file_length(FileSystem& fs, std::string_view name) {
  std::optional<std::string> entry = find_entry(fs, name);
  if (!entry) return 0;
  std::optional<FileInfo> info = fs.stat(*entry);
  return info && info->regular ? info->size : 0;
}

void delete_files(FileSystem& fs, std::string_view pattern) {
  bool wildcard = pattern.find_first_of("*?") != std::string_view::npos;
  if (!wildcard) {
    if (auto entry = find_entry(fs, pattern)) fs.remove(*entry);
    return;
  }
  for (const std::string& entry : fs.list()) {
    if (glob(pattern, entry)) fs.remove(entry);
  }
}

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
