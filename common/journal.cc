#include "common/journal.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/names.h"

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

std::optional<FoundJournal> find_journal(FileSystem& fs) {
  std::optional<std::string> name = find_entry(fs, kJournalFile);
  if (!name) return std::nullopt;
  std::optional<FileInfo> info = fs.stat(*name);
  if (!info) return std::nullopt;  // gone since the listing
  FoundJournal found{*name, *info, std::nullopt};
  if (info->regular && info->size <= kLongestJournal) {
    std::string text(info->size, '\0');
    FileSystem::Handle h = fs.open(*name, OpenMode::kReadOnlyNoFollow);
    HandleGuard guard(fs, h);
    text.resize(fs.read_at(h, 0, text.data(), text.size()));
    found.entries = parse_journal(text);
  }
  return found;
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
