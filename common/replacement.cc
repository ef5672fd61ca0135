#include "common/replacement.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/names.h"
#include "common/process.h"

namespace zt {

// ------------------------------------------------------------ the journal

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
    text += e.temp + " " + e.target + " " + std::to_string(e.length) + " " +
            hex(e.checksum) + "\n";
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
    if (fields.size() != 4 || !journal_name(fields[0]) ||
        !journal_name(fields[1]) || !parse_number(fields[2], 10, e.length) ||
        !parse_number(fields[3], 16, e.checksum))
      return std::nullopt;
    e.temp = fields[0];
    e.target = fields[1];
    entries.push_back(std::move(e));
  }
  return entries;
}

// ------------------------------------------------------------ files

namespace {

// A handle closed on every way out, failures of the close ignored: the file
// was only read, or is already synced.
class HandleGuard {
 public:
  HandleGuard(FileSystem& fs, FileSystem::Handle h) : fs_(fs), h_(h) {}
  ~HandleGuard() {
    try {
      fs_.close(h_);
    } catch (const Failure&) {
    }
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

 private:
  FileSystem& fs_;
  FileSystem::Handle h_;
};

FileDigest measure(FileSystem& fs, FileSystem::Handle h) {
  fs.will_read_sequentially(h);
  constexpr std::size_t kChunk = 256 * 1024;
  std::vector<char> buffer(kChunk);
  Checksum sum;
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t got = fs.read_at(h, offset, buffer.data(), buffer.size());
    sum.add(buffer.data(), got);
    offset += got;
    if (got < buffer.size()) break;
  }
  return {offset, sum.value()};
}

// Whether the entry `name` is itself a regular file (not through a link)
// that holds what an entry recorded.
bool holds(FileSystem& fs, const std::string& name, const JournalEntry& e) {
  std::optional<FileInfo> info = fs.stat(name);
  if (!info || !info->regular || info->size != e.length) return false;
  FileSystem::Handle h = fs.open(name, OpenMode::kReadOnly);
  HandleGuard guard(fs, h);
  if (!fs.same_file(name, h)) return false;
  FileDigest m = measure(fs, h);
  return m.length == e.length && m.checksum == e.checksum;
}

std::string whose(const FileInfo& info, bool with_group) {
  std::string text = "user " + std::to_string(info.owner);
  if (with_group) text += " and group " + std::to_string(info.group);
  return text;
}

}  // namespace

// ------------------------------------------------------------ commit

Replacement::Replacement(FileSystem& fs) : fs_(fs) {}

Replacement::~Replacement() {
  try {
    abandon();
  } catch (const Failure&) {
    // Already failing; what could not be removed stays as a leftover.
  }
  close_handles();
}

Replacement::File& Replacement::file(std::string_view temp) {
  for (File& f : files_) {
    if (f.temp == temp) return f;
  }
  throw Failure(kFileNotFound,
                "replace: " + std::string(temp) + " was never added");
}

void Replacement::add(std::string_view temp, std::string_view target) {
  std::string name = upper_case(temp);
  files_.push_back({name, std::string(target), std::nullopt, std::nullopt});
  temporaries_.push_back(name);
  fs_.remove_if_interrupted(name, true);
}

void Replacement::adopt(std::string_view temp, FileSystem::Handle handle,
                        std::optional<FileDigest> written) {
  File& f = file(upper_case(temp));
  f.handle = handle;
  f.written = written;
}

std::vector<std::string> Replacement::prepare(
    std::vector<JournalEntry>& entries) {
  struct Kept {
    std::vector<std::string> targets;
    FileInfo now, was;
  };
  std::vector<Kept> not_kept;
  for (File& f : files_) {
    if (!f.handle) {
      throw Failure(kFileNotFound, "replace: " + f.temp + " was not written");
    }
    std::string target = resolve_name(fs_, f.target);
    std::optional<FileInfo> was = fs_.stat(target);
    if (was && was->directory) fail_with_errno(EISDIR, "replace", target);
    if (was) {
      // The owner first: giving a file away clears its set-id bits, which
      // the mode then puts back.
      FileInfo now = fs_.set_owner(*f.handle, was->owner, was->group);
      if (now.owner != was->owner || now.group != was->group) {
        auto same = [&](const Kept& k) {
          return k.now.owner == now.owner && k.now.group == now.group &&
                 k.was.owner == was->owner && k.was.group == was->group;
        };
        auto it = std::find_if(not_kept.begin(), not_kept.end(), same);
        if (it == not_kept.end())
          it = not_kept.insert(not_kept.end(), {{}, now, *was});
        it->targets.push_back(target);
      }
      fs_.set_mode(*f.handle, was->mode);
    }
    if (!fs_.same_file(f.temp, *f.handle)) {
      throw Failure(kPathFileAccessError,
                    f.temp +
                        " is no longer the file this run wrote; no data "
                        "file was replaced");
    }
    // What the writer kept while writing saves reading the file back; a
    // length that is not the one written means somebody else wrote to it.
    FileDigest m = f.written && f.written->length == fs_.size(*f.handle)
                       ? *f.written
                       : measure(fs_, *f.handle);
    entries.push_back({f.temp, target, m.length, m.checksum});
  }
  // Every owner and mode is set before the first sync, so that one commit of
  // the file system's own journal can carry them all.
  for (File& f : files_) fs_.sync(*f.handle);

  std::vector<std::string> notes;
  for (const Kept& k : not_kept) {
    const bool group_kept = k.now.group == k.was.group;
    std::string note =
        name_list(k.targets) +
        (k.targets.size() == 1 ? " now belongs to " : " now belong to ") +
        whose(k.now, !group_kept) + ", no longer to " +
        whose(k.was, !group_kept);
    if (group_kept) note += " (group " + std::to_string(k.now.group) + " kept)";
    note += ": only the superuser can give a file to another user";
    notes.push_back(std::move(note));
  }
  return notes;
}

void Replacement::write_journal(const std::vector<JournalEntry>& entries) {
  const std::string text = journal_text(entries);
  const std::string name(kJournalFile);
  FileSystem::Handle h = fs_.open(name, OpenMode::kCreateNew);
  journal_begun_ = true;
  fs_.remove_if_interrupted(name, true);
  try {
    fs_.write_at(h, 0, text.data(), text.size());
    fs_.sync(h);
  } catch (const Failure&) {
    try {
      fs_.close(h);
    } catch (const Failure&) {
    }
    throw;
  }
  fs_.close(h);
  // The commit point: the journal's entry on the disk with the temporaries'.
  fs_.sync_directory();
  stage_ = Stage::kCommitted;
  disarm();
}

void Replacement::rename_all(const std::vector<JournalEntry>& entries) {
  // Not needed for safety any more, but a run that is interrupted now need
  // not leave its replacement to the next one.
  SignalHold hold;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const JournalEntry& e = entries[i];
    if (!fs_.same_file(e.temp, *files_[i].handle)) {
      throw Failure(kPathFileAccessError,
                    e.temp + " is no longer the file this run wrote");
    }
    fs_.rename(e.temp, e.target);
    ++replaced_;
  }
  close_handles(true);
  fs_.sync_directory();
  fs_.remove(std::string(kJournalFile));
  stage_ = Stage::kDone;
  // The journal's deletion on the disk too: left behind by a power cut, it
  // would have the next run compare files the application has edited since
  // against what it recorded, and stop.
  fs_.sync_directory();
}

std::vector<std::string> Replacement::commit() {
  std::vector<JournalEntry> entries;
  std::vector<std::string> notes = prepare(entries);
  write_journal(entries);
  try {
    rename_all(entries);
  } catch (const Failure&) {
    close_handles();
    try {
      // Once, as the next run would.
      std::vector<std::string_view> temporaries(temporaries_.begin(),
                                                temporaries_.end());
      Recovery done = recover(fs_, temporaries);
      if (done.action == RecoveryPlan::Action::kFinish) {
        replaced_ = files_.size();
        stage_ = Stage::kDone;
      }
    } catch (const Failure&) {
      // The journal stays for the next run.
    }
    throw;
  }
  return notes;
}

void Replacement::abandon() {
  if (stage_ != Stage::kPreparing) return;
  std::optional<Failure> first;
  auto attempt = [&](auto&& step) {
    try {
      step();
    } catch (const Failure& failure) {
      if (!first) first = failure;
    }
  };
  if (journal_begun_) {
    attempt([&] { delete_files(fs_, kJournalFile); });
    journal_begun_ = false;
  }
  for (File& f : files_) {
    attempt([&] {
      if (!f.handle) {
        delete_files(fs_, f.temp);
      } else if (fs_.same_file(f.temp, *f.handle)) {
        fs_.remove(f.temp);
      }
    });
  }
  disarm();
  close_handles();
  files_.clear();
  if (first) throw *first;
}

void Replacement::close_handles(bool report) {
  std::optional<Failure> first;
  for (File& f : files_) {
    if (!f.handle) continue;
    FileSystem::Handle h = *f.handle;
    f.handle.reset();
    try {
      fs_.close(h);
    } catch (const Failure& failure) {
      if (!first) first = failure;
    }
  }
  if (first && report) throw *first;
}

void Replacement::disarm() {
  for (const std::string& name : temporaries_) {
    try {
      fs_.remove_if_interrupted(name, false);
    } catch (const Failure&) {
    }
  }
  try {
    fs_.remove_if_interrupted(std::string(kJournalFile), false);
  } catch (const Failure&) {
  }
}

// ------------------------------------------------------------ recovery

RecoveryPlan plan_recovery(FileSystem& fs) {
  using Action = RecoveryPlan::Action;
  RecoveryPlan plan;
  std::optional<std::string> name = find_entry(fs, kJournalFile);
  if (!name) return plan;
  plan.journal = *name;

  std::optional<FileInfo> info = fs.stat(*name);
  if (!info || !info->regular) {
    plan.action = Action::kStop;
    plan.reason = *name + " is not a regular file";
    return plan;
  }
  std::optional<std::vector<JournalEntry>> entries;
  if (info->size <= kLongestJournal) {
    std::string text(info->size, '\0');
    FileSystem::Handle h = fs.open(*name, OpenMode::kReadOnlyNoFollow);
    HandleGuard guard(fs, h);
    text.resize(fs.read_at(h, 0, text.data(), text.size()));
    entries = parse_journal(text);
  }
  if (!entries) {
    plan.action = Action::kDiscard;
    plan.reason = *name +
                  " is torn: the replacement it began was never "
                  "committed";
    return plan;
  }
  plan.entries = *entries;

  std::vector<std::string> done, bad;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const JournalEntry& e = plan.entries[i];
    if (holds(fs, e.temp, e)) {
      plan.to_rename.push_back(i);
    } else if (holds(fs, e.target, e)) {
      done.push_back(e.target);
    } else {
      bad.push_back(e.temp);
    }
  }
  if (bad.empty()) {
    plan.action = Action::kFinish;
  } else if (done.empty()) {
    plan.action = Action::kRollBack;
    plan.reason = name_list(bad) + " never reached the disk whole";
  } else {
    plan.action = Action::kStop;
    plan.reason = *name + ": " + name_list(bad) +
                  (bad.size() == 1 ? " is" : " are") +
                  " missing or not what the journal recorded, while " +
                  name_list(done) + (done.size() == 1 ? " was" : " were") +
                  " replaced already: the data files no longer belong "
                  "together and were left as they are (the files were "
                  "changed by hand since the run that was cut short)";
  }
  return plan;
}

Recovery recover(FileSystem& fs,
                 std::span<const std::string_view> temporaries) {
  using Action = RecoveryPlan::Action;
  RecoveryPlan plan = plan_recovery(fs);
  Recovery done{plan.action, {}};
  switch (plan.action) {
    case Action::kNothing:
      return done;
    case Action::kStop:
      throw Failure(kPathFileAccessError, plan.reason);
    case Action::kDiscard:
    case Action::kRollBack:
      for (const JournalEntry& e : plan.entries) {
        if (fs.stat(e.temp)) fs.remove(e.temp);
      }
      for (std::string_view temp : temporaries) delete_files(fs, temp);
      fs.remove(plan.journal);
      return done;
    case Action::kFinish:
      break;
  }
  for (std::size_t i : plan.to_rename) {
    const JournalEntry& e = plan.entries[i];
    FileSystem::Handle h = fs.open(e.temp, OpenMode::kReadOnlyNoFollow);
    HandleGuard guard(fs, h);
    FileDigest m = measure(fs, h);
    if (m.length != e.length || m.checksum != e.checksum ||
        !fs.same_file(e.temp, h)) {
      throw Failure(kPathFileAccessError,
                    e.temp + " changed while the replacement was finished");
    }
    fs.rename(e.temp, e.target);
    done.replaced.push_back(e.target);
  }
  fs.sync_directory();
  fs.remove(plan.journal);
  fs.sync_directory();  // as at the end of a commit
  return done;
}

std::string recovery_note(const Recovery& done) {
  switch (done.action) {
    case RecoveryPlan::Action::kFinish:
      return "a sort or conversion cut short by an earlier run was finished" +
             (done.replaced.empty()
                  ? std::string()
                  : " (" + name_list(done.replaced) + " put in place)");
    case RecoveryPlan::Action::kRollBack:
      return "a sort or conversion cut short by an earlier run had not reached "
             "the disk whole and was undone; the data files are as they were "
             "before it";
    default:
      return {};
  }
}

}  // namespace zt
