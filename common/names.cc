#include "common/names.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/records.h"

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

std::string name_list(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

bool name_matches(std::string_view pattern, std::string_view name) {
  return glob(pattern, name);
}

std::optional<std::string> find_entry(FileSystem& fs, std::string_view name) {
  return find_entry(fs.list(), name);
}

std::optional<std::string> find_entry(const std::vector<std::string>& entries,
                                      std::string_view name) {
  std::optional<std::string> found;
  for (const std::string& entry : entries) {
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

std::optional<std::string> linked_data_file(FileSystem& fs,
                                            std::string_view name) {
  std::optional<std::string> entry = find_entry(fs, name);
  if (!entry) return std::nullopt;
  std::optional<FileInfo> info = fs.stat(*entry);
  if (!info) return std::nullopt;
  if (info->symlink) {
    return *entry + " is a symbolic link (to " + info->link_target +
           "); nothing was changed (the programs work only on the real "
           "files: give the directory that holds them, not a link to them)";
  }
  if (info->regular && info->links > 1) {
    return *entry + " has " + std::to_string(info->links) +
           " names (hard links); nothing was changed (its other names would "
           "keep the old contents: remove them, or make it a file of its "
           "own with cp, and run again)";
  }
  return std::nullopt;
}

namespace {

struct Leftovers {
  std::vector<std::string> refusals;
  std::vector<std::string> doomed;  // to be deleted, were none refused
};

Leftovers find_leftovers(FileSystem& fs, bool delete_dos_names) {
  Leftovers found;
  const std::vector<std::string> entries = fs.list();
  for (std::string_view temp : kDosTemporaries) {
    std::optional<std::string> entry = find_entry(entries, temp);
    if (!entry) continue;
    if (delete_dos_names) {
      found.doomed.push_back(*entry);
      continue;
    }
    const std::string_view target = *target_of_temporary(temp);
    const std::optional<std::string> data = find_entry(entries, target);
    found.refusals.push_back(foreign_temporary_refusal(
        *entry, temp, data.value_or(std::string(target)), data.has_value()));
  }
  // The programs' own names: a run cut short before its commit point left
  // them, and they are of no use, but they go only where this user may
  // delete them by hand.
  std::optional<FileInfo> directory;
  for (std::string_view temp : kTemporaries) {
    std::optional<std::string> entry = find_entry(entries, temp);
    if (!entry) continue;
    std::optional<FileInfo> info = fs.stat(*entry);
    if (!info) continue;
    if (!directory) directory = fs.directory_info();
    const FileSystem::Caller me = fs.caller();
    if (!info->regular) {
      found.refusals.push_back(*entry +
                               " is not a regular file, so no run of zt-sort "
                               "or zt-fix left it: remove it once you know "
                               "where it came from; nothing was changed");
    } else if (directory->sticky && !me.superuser &&
               me.user != directory->owner && me.user != info->owner) {
      found.refusals.push_back(
          *entry + " belongs to " + fs.user_name(info->owner) +
          ", whose run was cut short: ask them or the superuser to remove "
          "it; nothing was changed");
    } else {
      found.doomed.push_back(*entry);
    }
  }
  return found;
}

}  // namespace

std::vector<std::string> foreign_temporaries(FileSystem& fs, bool delete_them) {
  Leftovers found = find_leftovers(fs, delete_them);
  // All or none: a refusal says that nothing was changed.
  if (found.refusals.empty()) {
    for (const std::string& name : found.doomed) fs.remove(name);
  }
  return found.refusals;
}

std::vector<std::string> leftover_refusals(FileSystem& fs) {
  return find_leftovers(fs, false).refusals;
}

}  // namespace zt
