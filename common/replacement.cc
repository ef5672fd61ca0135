#include "common/replacement.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/directory_lock.h"
#include "common/names.h"
#include "common/phase_times.h"
#include "common/process.h"
#include "common/records.h"

namespace zt {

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

void Replacement::begin() { require_directory_lock(fs_); }

void Replacement::add(std::string_view temp, std::string_view target) {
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
  // The targets found in a listing read afresh: what another program made
  // or renamed since the run began must be seen before the commit point.
  fs_.refresh_listing();
  const std::vector<std::string> listing = fs_.list();
  std::vector<std::string> targets;
  for (File& f : files_) {
    if (!f.handle) {
      throw Failure(kFileNotFound, "replace: " + f.temp + " was not written");
    }
    targets.push_back(
        find_entry(listing, f.target).value_or(upper_case(f.target)));
  }
  // Looked at before anything was written too; once more, as late as can be
  // before the commit point and before anything here changes, for what
  // changed meanwhile.
  const std::vector<std::optional<FileInfo>> seen =
      refuse_what_stops_replacing(fs_, targets);
  for (File& f : files_) {
    const std::string& target = targets[&f - files_.data()];
    const std::optional<FileInfo>& was = seen[&f - files_.data()];
    if (was && was->directory) fail_with_errno(EISDIR, "replace", target);
    // Its length and identity, which neither an owner nor a mode changes.
    FileInfo now = fs_.info(*f.handle);
    if (was) {
      // Only what differs is set: on media without owners or modes of their
      // own (FAT, exFAT) every file shows the mount's, and the calls would
      // fail for nothing.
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
    FileDigest m = f.written && f.written->length == now.size
                       ? *f.written
                       : measure(fs_, *f.handle);
    entries.push_back({f.temp, target, m.length, m.checksum, {}});
    // Once closed, below, it is known by what it is.
    f.id = now.id;
  }
  // The names the targets may be put aside under must be free before the
  // commit point.  One that is taken is an earlier run's old file, of no
  // use: gone, unless a reader still holds it (on Windows it then goes
  // when the reader closes it), and then another name serves.
  auto made_free = [&](const std::string& name) {
    if (std::optional<std::string> entry = find_entry(listing, name)) {
      try {
        fs_.remove(*entry);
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
  // an open file).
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
  PhaseTimer timed(Phase::kRechecking);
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
    // The bytes are read again unless the system proves that nobody wrote
    // to the file since this run opened it and read them: a writer whose
    // program keeps the length and sets the time back is caught only so.
    if (same && !fs_.unwritten_since_open(d.handle))
      same = d.digest && measure(fs_, d.handle) == *d.digest;
    if (!same) {
      throw Refusal(d.name + " changed while " + program_ +
                    " was running (is the application using the database?); "
                    "nothing was changed");
    }
  }
}

void Replacement::write_journal(const std::vector<JournalEntry>& entries) {
  const std::string text = journal_text(entries);
  // Armed as it is made (kCreateTemporary): an interrupt before the commit
  // point removes it with the temporaries.
  journal_ = fs_.open(std::string(kJournalFile), OpenMode::kCreateTemporary);
  FileInfo now = fs_.info(*journal_);
  journal_id_ = now.id;
  // The review file's permission bits, and its group where the system
  // allows, before anything of it can reach the disk: whoever may write
  // the data may then finish a run of this one cut short (a group-shared
  // database), and nobody else may write the journal.  Only what differs
  // is set: on media without modes of their own (FAT, exFAT) every file
  // shows the mount's, and the calls would fail for nothing.
  auto review =
      std::find_if(entries.begin(), entries.end(), [](const JournalEntry& e) {
        return upper_case(e.target) == kReviewFile;
      });
  std::optional<FileInfo> data = fs_.stat(
      review == entries.end() ? entries.front().target : review->target);
  if (data && data->regular) {
    if (now.group != data->group)
      now = fs_.set_owner(*journal_, now.owner, data->group);
    const unsigned mode = data->mode & 0777;  // no set-id bits
    if ((now.mode & 0777) != mode) fs_.set_mode(*journal_, mode);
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
  } catch (const Failure& failure) {
    close_handles();
    if (replaced_ == 0 && roll_back(entries)) {
      throw Failure(failure.code(),
                    failure.detail() +
                        "; the replacement was undone, nothing was changed");
    }
    try {
      // Once, as the next run would, through the data files held here.
      HeldFiles held;
      for (const DataSnapshot& d : watched_) held[d.name] = d.handle;
      Recovery done = recover(fs_, program_, &held);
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

bool Replacement::roll_back(const std::vector<JournalEntry>& entries) {
  try {
    // A rename reported as failed may have been made all the same (a
    // share's client, say): a target that is already this run's file is
    // replaced, and only finishing keeps the files together.
    for (std::size_t i = 0; i < files_.size() && i < entries.size(); ++i) {
      std::optional<FileInfo> now = fs_.stat(entries[i].target);
      if (now && files_[i].id && now->id == *files_[i].id) return false;
    }
    // A target put aside by a replace cut short comes back while the journal
    // still says to finish: a crash now leaves a replacement to finish.
    const std::string aside = aside_of(entries, 0);
    if (!fs_.stat(entries.front().target) && fs_.stat(aside))
      fs_.rename(aside, entries.front().target);
    // The journal made torn, on the disk before anything else changes: from
    // here on a crash leaves a replacement never committed, which the next
    // run discards whatever is left of it.
    {
      FileSystem::Handle h =
          fs_.open(std::string(kJournalFile), OpenMode::kReadWriteCreate);
      HandleGuard guard(fs_, h);
      const std::uint64_t length = fs_.size(h);
      if (length > 0) fs_.write_at(h, length - 1, " ", 1);
      fs_.sync(h);
    }
    for (const File& f : files_) {
      if (still_ours(f)) fs_.remove(f.temp);
    }
    fs_.sync_directory();
    delete_files(fs_, kJournalFile);
    fs_.sync_directory();
  } catch (const Failure&) {
    return false;  // the journal stays for the next run, torn or whole
  }
  stage_ = Stage::kPreparing;
  journal_id_.reset();
  files_.clear();
  return true;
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
  // A journal made before the commit point failed, last, and only once the
  // temporaries' deletion is on the disk: a directory that keeps no order
  // between syncs could otherwise bring a temporary back under a whole
  // journal, which the next run would put in place.
  if ((journal_ || journal_id_) && !first) {
    attempt([&] {
      if (removed) fs_.sync_directory();
      const std::string name(kJournalFile);
      std::optional<FileInfo> now;
      const bool ours = journal_ ? fs_.same_file(name, *journal_)
                                 : (now = fs_.stat(name)) && now->regular &&
                                       now->id == *journal_id_;
      close_journal();
      journal_id_.reset();
      if (ours) fs_.remove(name);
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

}  // namespace zt
