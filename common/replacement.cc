#include "common/replacement.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/names.h"
#include "common/process.h"
#include "common/records.h"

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

namespace {

std::string holders_text(const OtherOpens& opens) {
  std::string text;
  for (const std::string& holder : opens.holders) {
    if (!text.empty()) text += "; ";
    text += holder;
  }
  return text.empty() ? text : " (" + text + ")";
}

}  // namespace

void refuse_if_held(FileSystem& fs, FileSystem::Handle h,
                    const std::string& name, std::string_view more) {
  OtherOpens opens = fs.open_elsewhere(h);
  if (opens.open) {
    throw Refusal(name + " is open in another program" + holders_text(opens) +
                  ": close it and run again" + std::string(more));
  }
}

void refuse_if_write_protected(FileSystem& fs, const std::string& name,
                               bool reading_current) {
  std::optional<FileInfo> info = fs.stat(name);
  if (info && info->regular && write_protected(info->mode)) {
    throw Refusal(write_protected_refusal(name, fs.write_protection_hint(name),
                                          reading_current));
  }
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

using HeldFiles = std::map<std::string, FileSystem::Handle>;

// Whether the entry `name` is itself a regular file (not through a link)
// that holds what an entry recorded; read through the handle in `held`
// when it has one.
bool holds(FileSystem& fs, const std::string& name, const JournalEntry& e,
           const HeldFiles* held) {
  std::optional<FileInfo> info = fs.stat(name);
  if (!info || !info->regular || info->size != e.length) return false;
  const FileDigest recorded{e.length, e.checksum};
  // A held file still under its name is read through its handle; one
  // replaced since (by this very replacement) is another file, read anew.
  if (held != nullptr) {
    auto it = held->find(name);
    if (it != held->end() && fs.same_file(name, it->second))
      return measure(fs, it->second) == recorded;
  }
  FileSystem::Handle h = fs.open(name, OpenMode::kReadOnly);
  HandleGuard guard(fs, h);
  return fs.same_file(name, h) && measure(fs, h) == recorded;
}

// What the user is told of a program found holding a data file just
// replaced: its writes now go to the old file, which has no name.
std::string replaced_while_held(const std::string& name,
                                const OtherOpens& opens) {
  return name + " was replaced while another program had it open" +
         holders_text(opens) +
         ": what that program writes to it from now on is lost (close it, "
         "and check that its latest changes are in the database)";
}

}  // namespace

// ------------------------------------------------------------ commit

Replacement::Replacement(FileSystem& fs, std::string_view program)
    : fs_(fs), program_(program) {}

Replacement::~Replacement() {
  try {
    abandon();
  } catch (const Failure&) {
    // Already failing; what could not be removed stays, beside the journal
    // that marks it as ours.
  }
  close_handles();
  try {
    close_journal();
  } catch (const Failure&) {
  }
}

Replacement::File& Replacement::file(std::string_view temp) {
  for (File& f : files_) {
    if (f.temp == temp) return f;
  }
  throw Failure(kFileNotFound,
                "replace: " + std::string(temp) + " was never added");
}

void Replacement::watch(const DataSnapshot& data) { watched_.push_back(data); }

void Replacement::begin() {
  if (journal_begun_) return;
  // Armed as it is made (kCreateTemporary): an interrupt from here on
  // removes it, after the temporaries.
  journal_ = fs_.open(std::string(kJournalFile), OpenMode::kCreateTemporary);
  journal_begun_ = true;
  // On the disk before any temporary's name can be: a directory that keeps
  // no order between syncs could otherwise keep a temporary and lose the
  // journal that marks it as ours.
  fs_.sync_directory();
}

void Replacement::add(std::string_view temp, std::string_view target) {
  if (!journal_begun_) {
    throw Failure(kFileNotFound, "replace: " + std::string(temp) +
                                     " added before the journal was begun");
  }
  std::string name = upper_case(temp);
  files_.push_back(
      {name, std::string(target), std::nullopt, std::nullopt, std::nullopt});
  temporaries_.push_back(name);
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
      // Only what differs is set: on media without owners or modes of their
      // own (FAT, exFAT) every file shows the mount's, and the calls would
      // fail for nothing.
      FileInfo now = fs_.info(*f.handle);
      if (now.owner != was->owner || now.group != was->group) {
        // The owner first: giving a file away clears its set-id bits, which
        // the mode then puts back.
        now = fs_.set_owner(*f.handle, was->owner, was->group);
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
      }
      if (now.mode != was->mode) fs_.set_mode(*f.handle, was->mode);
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
    entries.push_back({f.temp, target, m.length, m.checksum, {}});
  }
  // The names the targets may be put aside under must be free before the
  // commit point.  One that is taken is an earlier run's old file, of no
  // use: gone, unless a reader still holds it (on Windows it then goes
  // when the reader closes it), and then another name serves.
  auto made_free = [&](const std::string& name) {
    if (fs_.stat(name)) {
      try {
        fs_.remove(name);
      } catch (const Failure&) {
        return false;  // held by another program
      }
    }
    return fs_.name_free(name);  // or on its way out as its holder closes it
  };
  std::size_t next_free = entries.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string aside = aside_name(i);
    while (!made_free(aside)) {
      if (next_free > entries.size() + 64) {
        throw Failure(kPathFileAccessError,
                      aside +
                          " and the names after it are taken; no data "
                          "file was replaced");
      }
      aside = aside_name(next_free++);
    }
    if (aside != aside_name(i)) entries[i].aside = aside;
  }
  // Every owner and mode is set before the first sync, so that one commit of
  // the file system's own journal can carry them all.
  for (File& f : files_) fs_.sync(*f.handle);
  // Closed before they are renamed (a share's client may refuse to rename
  // an open file); from here on each is known by what it is.
  for (File& f : files_) f.id = fs_.info(*f.handle).id;
  close_handles(true);

  std::vector<std::string> notes;
  for (const Kept& k : not_kept) {
    notes.push_back(owner_change_note(name_list(k.targets),
                                      k.targets.size() != 1, k.now.owner,
                                      k.now.group, k.was.owner, k.was.group));
  }
  return notes;
}

// As late as can be before the commit point: after it a change would be
// lost.
void Replacement::check_watched() {
  for (const DataSnapshot& d : watched_) {
    OtherOpens opens = fs_.open_elsewhere(d.handle);
    if (opens.open) {
      throw Refusal(d.name + " was opened by another program while " +
                    program_ + " was running" + holders_text(opens) +
                    ": close it and run again; nothing was changed");
    }
    std::optional<FileInfo> now = fs_.stat(d.name);
    bool same = now && now->id == d.info.id && now->size == d.info.size &&
                now->modified == d.info.modified;
    if (same) same = measure(fs_, d.handle) == d.digest;
    if (!same) {
      throw Refusal(d.name + " changed while " + program_ +
                    " was running (is the application using the database?); "
                    "nothing was changed");
    }
  }
}

void Replacement::write_journal(const std::vector<JournalEntry>& entries) {
  const std::string text = journal_text(entries);
  if (!journal_) {
    throw Failure(kFileNotFound, "replace: the journal was never begun");
  }
  fs_.write_at(*journal_, 0, text.data(), text.size());
  fs_.sync(*journal_);
  close_journal();
  // The commit point: the journal's contents on the disk, and the
  // temporaries' names with them.
  fs_.sync_directory();
  stage_ = Stage::kCommitted;
  disarm();
}

bool Replacement::still_ours(const File& f) {
  if (f.handle) return fs_.same_file(f.temp, *f.handle);
  std::optional<FileInfo> now = fs_.stat(f.temp);
  return f.id && now && now->regular && now->id == *f.id;
}

std::vector<std::string> Replacement::rename_all(
    const std::vector<JournalEntry>& entries) {
  // Not needed for safety any more, but a run that is interrupted now need
  // not leave its replacement to the next one.
  SignalHold hold;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const JournalEntry& e = entries[i];
    if (!still_ours(files_[i])) {
      throw Failure(kPathFileAccessError,
                    e.temp + " is no longer the file this run wrote");
    }
    fs_.replace(e.temp, e.target, aside_of(entries, i));
    ++replaced_;
  }
  fs_.sync_directory();
  // A program that opened a data file while the renames were made waited
  // for them, and now holds the replaced file.
  std::vector<std::string> notes;
  for (const DataSnapshot& d : watched_) {
    const bool replaced =
        std::any_of(entries.begin(), entries.end(),
                    [&](const JournalEntry& e) { return e.target == d.name; });
    if (!replaced) continue;
    OtherOpens opens = fs_.open_elsewhere(d.handle);
    if (opens.open) notes.push_back(replaced_while_held(d.name, opens));
  }
  fs_.remove(std::string(kJournalFile));
  stage_ = Stage::kDone;
  // The journal's deletion on the disk too: left behind by a power cut, it
  // would have the next run compare files the application has edited since
  // against what it recorded, and stop.
  fs_.sync_directory();
  return notes;
}

std::vector<std::string> Replacement::commit() {
  std::vector<JournalEntry> entries;
  std::vector<std::string> notes;
  try {
    notes = prepare(entries);
    check_watched();
  } catch (const Refusal&) {
    try {
      abandon();
    } catch (const Failure&) {
      // Left beside the journal that marks it as ours.
    }
    throw;
  }
  write_journal(entries);
  try {
    std::vector<std::string> more = rename_all(entries);
    notes.insert(notes.end(), more.begin(), more.end());
  } catch (const Failure&) {
    close_handles();
    try {
      // Once, as the next run would, through the data files held here.
      std::vector<std::string_view> temporaries(temporaries_.begin(),
                                                temporaries_.end());
      HeldFiles held;
      for (const DataSnapshot& d : watched_) held[d.name] = d.handle;
      Recovery done = recover(fs_, temporaries, program_, &held);
      if (done.action == RecoveryPlan::Action::kFinish) {
        replaced_ = files_.size();
        stage_ = Stage::kDone;
      }
    } catch (const Failure&) {
      // The journal stays for the next run.
    } catch (const Refusal&) {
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
  bool removed = false;
  for (File& f : files_) {
    attempt([&] {
      if (!f.handle && !f.id) {
        if (find_entry(fs_, f.temp)) {
          delete_files(fs_, f.temp);
          removed = true;
        }
      } else if (still_ours(f)) {
        fs_.remove(f.temp);
        removed = true;
      }
    });
  }
  for (const std::string& name : temporaries_) {
    attempt([&] { fs_.remove_if_interrupted(name, false); });
  }
  close_handles();
  // The journal last, and only once the temporaries' deletion is on the
  // disk: it is what marks any temporary left as this program's.
  if (journal_begun_ && !first) {
    attempt([&] {
      if (removed) fs_.sync_directory();
      close_journal();
      delete_files(fs_, kJournalFile);
      journal_begun_ = false;
    });
  }
  disarm();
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

void Replacement::close_journal() {
  if (!journal_) return;
  FileSystem::Handle h = *journal_;
  journal_.reset();
  fs_.close(h);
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

namespace {

// The journal's part of a plan: whether there is one, and its entries when
// it is whole.  Reads the journal only.
RecoveryPlan read_journal(FileSystem& fs) {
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
    plan.reason = *name + (info->size == 0 ? " is empty" : " is torn") +
                  ": the replacement it began was never committed";
    return plan;
  }
  plan.entries = *entries;
  plan.action = Action::kFinish;
  return plan;
}

// The rest of the plan for a whole journal: what each entry's files hold.
void judge_entries(FileSystem& fs, RecoveryPlan& plan, const HeldFiles* held) {
  using Action = RecoveryPlan::Action;
  std::vector<std::string> done, bad;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const JournalEntry& e = plan.entries[i];
    if (holds(fs, e.temp, e, held)) {
      plan.to_rename.push_back(i);
    } else if (holds(fs, e.target, e, held)) {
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
    plan.reason = plan.journal + ": " + name_list(bad) +
                  (bad.size() == 1 ? " is" : " are") +
                  " missing or not what the journal recorded, while " +
                  name_list(done) + (done.size() == 1 ? " was" : " were") +
                  " replaced already: the data files no longer belong "
                  "together and were left as they are (the files were "
                  "changed by hand since the run that was cut short)";
  }
}

// The data files a recovery renames over, open as kData while it works, and
// closed when it is done: the program opens them again for its own run.
class HeldTargets {
 public:
  explicit HeldTargets(FileSystem& fs) : fs_(fs) {}
  ~HeldTargets() {
    for (auto& [name, h] : mine_) {
      try {
        fs_.close(h);
      } catch (const Failure&) {
      }
    }
  }
  HeldTargets(const HeldTargets&) = delete;
  HeldTargets& operator=(const HeldTargets&) = delete;

  void hold(const std::string& name, const HeldFiles* theirs) {
    if (all_.count(name)) return;
    if (theirs != nullptr) {
      auto it = theirs->find(name);
      if (it != theirs->end()) {
        all_[name] = it->second;
        return;
      }
    }
    std::optional<FileInfo> info = fs_.stat(name);
    if (!info || !info->regular) return;
    FileSystem::Handle h = fs_.open(name, OpenMode::kData);
    mine_[name] = h;
    all_[name] = h;
  }
  const HeldFiles& all() const { return all_; }

 private:
  FileSystem& fs_;
  HeldFiles mine_;
  HeldFiles all_;
};

void sync_journal(FileSystem& fs, const std::string& name) {
  FileSystem::Handle h = fs.open(name, OpenMode::kReadOnlyNoFollow);
  HandleGuard guard(fs, h);
  fs.sync(h);
}

}  // namespace

RecoveryPlan plan_recovery(FileSystem& fs, const HeldFiles* held) {
  RecoveryPlan plan = read_journal(fs);
  if (plan.action == RecoveryPlan::Action::kFinish)
    judge_entries(fs, plan, held);
  return plan;
}

Recovery recover(FileSystem& fs, std::span<const std::string_view> temporaries,
                 std::string_view program, const HeldFiles* held) {
  using Action = RecoveryPlan::Action;
  RecoveryPlan plan = read_journal(fs);
  Recovery done{plan.action, {}, {}};
  auto delete_temporaries = [&] {
    for (const JournalEntry& e : plan.entries) {
      if (fs.stat(e.temp)) fs.remove(e.temp);
    }
    for (std::string_view temp : temporaries) delete_files(fs, temp);
  };
  switch (plan.action) {
    case Action::kNothing:
      return done;
    case Action::kStop:
      throw Failure(kPathFileAccessError, plan.reason);
    case Action::kDiscard:
      // The temporaries first: the journal is what marks them as ours.
      delete_temporaries();
      fs.sync_directory();
      fs.remove(plan.journal);
      fs.sync_directory();
      return done;
    default:
      break;
  }

  // A data file another program holds is not renamed over: its writes
  // would go to the replaced file.
  HeldTargets targets(fs);
  for (const JournalEntry& e : plan.entries) targets.hold(e.target, held);
  for (const auto& [name, h] : targets.all()) {
    refuse_if_held(fs, h, name,
                   " (" + std::string(program) +
                       " first finishes a replacement an earlier run cut "
                       "short; nothing was changed)");
  }
  judge_entries(fs, plan, &targets.all());
  done.action = plan.action;
  if (plan.action == Action::kStop)
    throw Failure(kPathFileAccessError, plan.reason);

  // Only what is on the disk is acted on: the journal, and the temporaries
  // to be renamed, may be what a killed run left in memory alone.
  std::vector<FileId> ids(plan.entries.size());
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
    fs.sync(h);
    ids[i] = fs.info(h).id;
  }
  sync_journal(fs, plan.journal);
  fs.sync_directory();

  if (plan.action == Action::kRollBack) {
    // A target renamed aside comes back.
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
      const std::string aside = aside_of(plan.entries, i);
      if (!fs.stat(plan.entries[i].target) && fs.stat(aside))
        fs.rename(aside, plan.entries[i].target);
    }
    delete_temporaries();
  } else {
    // An old file the cut-short run put aside is of no use once the journal
    // is committed, and its name must be free for the renames below.  Those
    // put aside here go as the handles that hold them close: deleting them
    // now would meet those very handles, which share no deletion.
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
      const std::string aside = aside_of(plan.entries, i);
      if (fs.stat(aside)) fs.remove(aside);
    }
    for (std::size_t i : plan.to_rename) {
      const JournalEntry& e = plan.entries[i];
      std::optional<FileInfo> now = fs.stat(e.temp);
      if (!now || now->id != ids[i]) {
        throw Failure(kPathFileAccessError,
                      e.temp + " changed while the replacement was finished");
      }
      fs.replace(e.temp, e.target, aside_of(plan.entries, i));
      done.replaced.push_back(e.target);
    }
  }
  fs.sync_directory();
  for (const std::string& target : done.replaced) {
    auto it = targets.all().find(target);
    if (it == targets.all().end()) continue;
    OtherOpens opens = fs.open_elsewhere(it->second);
    if (opens.open) done.notes.push_back(replaced_while_held(target, opens));
  }
  fs.remove(plan.journal);
  fs.sync_directory();  // as at the end of a commit
  return done;
}

bool holds_anything_to_change(FileSystem& fs) {
  const std::vector<std::string> entries = fs.list();
  if (find_entry(entries, kReviewFile) || find_entry(entries, kJournalFile))
    return true;
  return std::any_of(kTemporaries.begin(), kTemporaries.end(),
                     [&](std::string_view temp) {
                       return find_entry(entries, temp).has_value();
                     });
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
