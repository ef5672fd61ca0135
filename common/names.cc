#include "common/names.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/records.h"

namespace zt {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes, accented letters included, must
// match exactly.
char upper(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool same_name(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal is given no end for `b` and would read past a
  // shorter one.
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
      // On a mismatch the last '*' takes one more character and matching restarts behind it.
      // "*.TMP" on "A.TXT.TMP" matches ".T", fails at 'X', and retries from the next character
      // until the second '.' fits. Earlier stars need no retry.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means the name was too short: "A?" does not match "A", while "A*" does.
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

bool holds_no_database(const std::vector<std::string>& entries) {
  // Two entries of one name (differing by case) are a file there all the
  // same: what to make of them is for the program to say.
  for (std::string_view file :
       {kReviewFile, kIndexFile, kTitleFile, kLatestFile}) {
    for (const std::string& entry : entries)
      if (same_name(entry, file)) return false;
  }
  return true;
}

bool holds_no_database(FileSystem& fs) { return holds_no_database(fs.list()); }

std::string no_database_refusal(std::string_view nothing_done) {
  return std::string(kNoDatabase) + "; " + std::string(nothing_done) +
         " (give the database directory as the operand)";
}

std::optional<std::string> find_entry(FileSystem& fs, std::string_view name) {
  return find_entry(fs.list(), name);
}

std::optional<std::string> find_entry(const std::vector<std::string>& entries,
                                      std::string_view name) {
  std::optional<std::string> found;
  for (const std::string& entry : entries) {
    // The scan goes on after a hit, since only a full pass reveals a second one; an exact-case
    // match gets no preference.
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
  // The entry may vanish between listing and stat, which also counts as length 0.
  return info && info->regular ? info->size : 0;
}

void delete_files(FileSystem& fs, std::string_view pattern) {
  bool wildcard = pattern.find_first_of("*?") != std::string_view::npos;
  if (!wildcard) {
    // An ambiguous plain name throws here before anything is deleted; a pattern deletes both
    // spellings.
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
  // Only regular files are tested, as directories commonly have a link count above 1.
  if (info->regular && info->links > 1) {
    return *entry + " has " + std::to_string(info->links) +
           " names (hard links); nothing was changed (its other names would "
           "keep the old contents: remove them, or make it a file of its "
           "own with cp, and run again)";
  }
  return std::nullopt;
}

}  // namespace zt
