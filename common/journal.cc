#include "common/journal.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/names.h"
#include "common/records.h"

namespace zt {

namespace {

constexpr std::string_view kSumLine = "sum ";
constexpr std::size_t kLongestJournal = 64 * 1024;

std::string hex(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[i] = digits[value & 15];
  return text;
}

bool parse_number(std::string_view text, int base, std::uint64_t& value) {
  if (text.empty() || (base == 16 && text.size() != 16)) return false;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// A name a journal may hold: an entry of the directory, nothing that could
// split a line or reach elsewhere.
bool journal_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\';
  });
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == at) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

std::string journal_text(const std::vector<JournalEntry>& entries) {
  std::string text;
  for (const JournalEntry& e : entries) {
    if (!journal_name(e.temp) || !journal_name(e.target)) {
      throw Failure(kPathFileAccessError, "journal: '" + e.temp + "' or '" +
                                              e.target +
                                              "' cannot be written down");
    }
    if (!e.aside.empty() && !journal_name(e.aside)) {
      throw Failure(kPathFileAccessError,
                    "journal: '" + e.aside + "' cannot be written down");
    }
    text += e.temp + " " + e.target + " " + std::to_string(e.length) + " " +
            hex(e.checksum) + (e.aside.empty() ? "" : " " + e.aside) + "\n";
  }
  Checksum sum;
  sum.add(text);
  return text + std::string(kSumLine) + hex(sum.value()) + "\n";
}

std::optional<std::vector<JournalEntry>> parse_journal(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  std::size_t last_line = text.rfind('\n');
  std::string_view lines =
      last_line == std::string_view::npos ? "" : text.substr(0, last_line + 1);
  std::string_view sum_line =
      last_line == std::string_view::npos ? text : text.substr(last_line + 1);
  std::uint64_t sum = 0;
  if (lines.empty() || !sum_line.starts_with(kSumLine) ||
      !parse_number(sum_line.substr(kSumLine.size()), 16, sum))
    return std::nullopt;
  Checksum actual;
  actual.add(lines);
  if (actual.value() != sum) return std::nullopt;

  lines.remove_suffix(1);
  std::vector<JournalEntry> entries;
  for (std::string_view line : split(lines, '\n')) {
    std::vector<std::string_view> fields = split(line, ' ');
    JournalEntry e;
    if ((fields.size() != 4 && fields.size() != 5) ||
        !journal_name(fields[0]) || !journal_name(fields[1]) ||
        !parse_number(fields[2], 10, e.length) ||
        !parse_number(fields[3], 16, e.checksum) ||
        (fields.size() == 5 && !journal_name(fields[4])))
      return std::nullopt;
    e.temp = fields[0];
    e.target = fields[1];
    if (fields.size() == 5) e.aside = fields[4];
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string aside_name(std::size_t i) {
  return "ZT-REPL." + std::to_string(i + 1);
}

std::string aside_of(const std::vector<JournalEntry>& entries, std::size_t i) {
  return entries[i].aside.empty() ? aside_name(i) : entries[i].aside;
}

std::optional<FoundJournal> find_journal(FileSystem& fs,
                                         std::vector<std::string> listing) {
  std::optional<std::string> name = find_entry(listing, kJournalFile);
  if (!name) return std::nullopt;
  std::optional<FileInfo> info = fs.stat(*name);
  if (!info) return std::nullopt;  // gone since the listing
  FoundJournal found{*name, *info, std::nullopt, std::move(listing)};
  if (info->regular && info->size <= kLongestJournal) {
    std::string text(info->size, '\0');
    FileSystem::Handle h = fs.open(*name, OpenMode::kReadOnlyNoFollow);
    HandleGuard guard(fs, h);
    text.resize(fs.read_at(h, 0, text.data(), text.size()));
    found.entries = parse_journal(text);
  }
  return found;
}

bool own_temporary(std::string_view name) {
  return target_of_temporary(upper_case(name)).has_value();
}

bool own_aside(std::string_view name) {
  // ZT-REPL.1 to ZT-REPL.999: an 8.3 name, as aside_name() makes them.
  const std::string upper = upper_case(name);
  constexpr std::string_view kStem = "ZT-REPL.";
  if (!upper.starts_with(kStem)) return false;
  std::string_view number = std::string_view(upper).substr(kStem.size());
  return !number.empty() && number.size() <= 3 && number.front() != '0' &&
         std::all_of(number.begin(), number.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> temporaries_marked_by_torn_journal(
    const std::vector<std::string>& listing) {
  for (const auto* names : {&kTemporaries, &kDosTemporaries}) {
    std::vector<std::string> found;
    for (std::string_view temp : *names) {
      if (std::optional<std::string> entry = find_entry(listing, temp))
        found.push_back(*entry);
    }
    if (!found.empty()) return found;
  }
  return {};
}

namespace {

// What recovery would delete, rename or rename over, as the directory
// holds it now; or why the journal is not one of the programs'.
struct Touched {
  std::vector<FileInfo> files;
  std::string not_ours;
};

Touched touched_by(FileSystem& fs, const FoundJournal& journal) {
  Touched t;
  auto present = [&](const std::string& name, bool temporary) {
    std::optional<FileInfo> info = fs.stat(name);
    if (!info) return;
    if (temporary && (!info->regular || info->links != 1)) {
      t.not_ours = name + ", which it marks as a temporary, is not a " +
                   "regular file of one name";
    }
    t.files.push_back(*info);
  };
  if (!journal.entries) {
    for (const std::string& temp :
         temporaries_marked_by_torn_journal(journal.listing))
      present(temp, true);
    return t;
  }
  const std::vector<JournalEntry>& lines = *journal.entries;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < lines.size() && t.not_ours.empty(); ++i) {
    const JournalEntry& e = lines[i];
    const std::string aside = aside_of(lines, i);
    const std::optional<std::string_view> target =
        target_of_temporary(upper_case(e.temp));
    if (!target || upper_case(e.target) != *target) {
      t.not_ours = "it names " + e.temp + " to take the place of " + e.target;
    } else if (!own_aside(aside)) {
      t.not_ours = "it names " + aside + " to put " + e.target + " aside";
    } else if (!seen.insert(upper_case(e.temp)).second ||
               !seen.insert(upper_case(e.target)).second ||
               !seen.insert(upper_case(aside)).second) {
      t.not_ours =
          "it names " + e.temp + ", " + e.target + " or " + aside + " twice";
    } else {
      present(e.temp, true);
      present(aside, false);
      present(e.target, false);
    }
  }
  return t;
}

}  // namespace

std::optional<std::string> journal_refusal(FileSystem& fs,
                                           const FoundJournal& journal) {
  auto not_ours = [&](const std::string& why) {
    return journal.name + " is no journal of zt-sort or zt-fix (" + why +
           "): remove it once you know where it came from; nothing was "
           "changed";
  };
  if (!journal.info.regular) return not_ours("it is not a regular file");
  if (journal.info.links != 1) {
    return not_ours("it has " + std::to_string(journal.info.links) +
                    " names (hard links)");
  }
  Touched touched = touched_by(fs, journal);
  if (!touched.not_ours.empty()) return not_ours(touched.not_ours);

  const FileInfo directory = fs.directory_info();
  if (!directory.sticky) return std::nullopt;
  const unsigned writer = journal.info.owner;
  const std::string whose =
      journal.name + " belongs to " + fs.user_name(writer);
  const bool writer_may =
      writer == 0 || writer == directory.owner ||
      std::all_of(touched.files.begin(), touched.files.end(),
                  [&](const FileInfo& f) { return f.owner == writer; });
  if (!writer_may) {
    return whose +
           ", who may not replace these files: ask them or the superuser "
           "to remove it; nothing was changed";
  }
  const FileSystem::Caller me = fs.caller();
  if (!me.superuser && me.user != directory.owner && me.user != writer) {
    return whose +
           ", whose run was cut short: only they or the superuser may "
           "finish it (by running zt-sort or zt-fix again); nothing was "
           "changed";
  }
  return std::nullopt;
}

FileDigest measure(FileSystem& fs, FileSystem::Handle h) {
  fs.will_read_sequentially(h);
  // Large pieces, as the data files are read: a call each, and the system
  // reads ahead as far.
  constexpr std::size_t kChunk = 1024 * 1024;
  // Not cleared first: a short file touches only the memory its bytes take.
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  Checksum sum;
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t got = fs.read_at(h, offset, buffer.get(), kChunk);
    sum.add(buffer.get(), got);
    offset += got;
    if (got < kChunk) break;
  }
  return {offset, sum.value()};
}

}  // namespace zt
