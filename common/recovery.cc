#include "common/recovery.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/directory_lock.h"
#include "common/names.h"
#include "common/records.h"

namespace zt {

std::string holders_text(const OtherOpens& opens) {
  std::string text;
  for (const std::string& holder : opens.holders) {
    if (!text.empty()) text += "; ";
    text += holder;
  }
  return text.empty() ? text : " (" + text + ")";
}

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

std::vector<std::optional<FileInfo>> refuse_what_stops_replacing(
    FileSystem& fs, std::span<const std::string> names,
    std::string_view nothing_done) {
  std::vector<std::optional<FileInfo>> seen;
  if (names.empty()) return seen;
  const std::string done = "; " + std::string(nothing_done);
  auto refuse = [&](const std::string& name, const std::string& cause,
                    const std::string& hint) {
    throw Refusal(name + cause + done + " (to have it rewritten, " + hint +
                  ")");
  };
  // The directory first: what stops every one of them is said once.
  const DirectoryAccess directory = fs.directory_access();
  const std::string& first = names.front();
  if (directory.read_only_medium) {
    refuse(first, " cannot be replaced: the directory is on a read-only medium",
           "mount it for writing first");
  }
  const FileInfo directory_itself = fs.directory_info();
  const FileSystem::Caller who = fs.caller();
  if (directory_itself.immutable || directory_itself.append_only) {
    const bool immutable = directory_itself.immutable;
    const char* flag = immutable ? "i" : "a";
    refuse(first,
           std::string(" cannot be replaced: the directory is ") +
               (immutable ? "immutable" : "append-only") + " (chattr +" + flag +
               ")",
           std::string("lift the attribute first: chattr -") + flag +
               " on the directory");
  }
  if (!directory.may_change_entries) {
    refuse(first,
           " cannot be replaced: this user may not change the directory's "
           "entries (its permissions)",
           "run as a user who may write the directory");
  }
  for (const std::string& name : names) {
    std::optional<FileInfo>& info = seen.emplace_back(fs.stat(name));
    if (!info) continue;
    if (info->immutable || info->append_only) {
      const char* flag = info->immutable ? "i" : "a";
      refuse(name,
             std::string(" is ") +
                 (info->immutable ? "immutable" : "append-only") +
                 " (chattr +" + flag + "), which stops its replacement",
             std::string("lift the attribute first: chattr -") + flag + " " +
                 name);
    }
    if (info->mount_root) {
      refuse(name,
             " is a mount point (a file or file system is mounted on it), "
             "which no rename can replace",
             "unmount it first");
    }
    // Where anyone may create a file, only the file's owner, the
    // directory's or the superuser may rename or delete it.
    if (directory_itself.sticky && !who.superuser &&
        who.user != directory_itself.owner && who.user != info->owner) {
      refuse(name,
             " belongs to user " + fs.user_name(info->owner) +
                 " in a directory with the sticky bit, where only its owner, "
                 "the directory's owner (" +
                 fs.user_name(directory_itself.owner) +
                 ") or the superuser may replace it",
             "run it as one of them");
    }
  }
  return seen;
}

std::string replaced_while_held(const std::string& name,
                                const OtherOpens& opens) {
  return name + " was replaced while another program had it open" +
         holders_text(opens) +
         ": what that program writes to it from now on is lost (close it, "
         "and check that its latest changes are in the database)";
}

namespace {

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

// The journal's part of a plan: whether there is one, and its entries when
// it is whole.  Reads the journal only.
RecoveryPlan read_journal(FileSystem& fs,
                          const std::vector<std::string>& listing) {
  using Action = RecoveryPlan::Action;
  RecoveryPlan plan;
  std::optional<FoundJournal> found = find_journal(fs, listing);
  if (!found) return plan;
  plan.journal = found->name;
  if (std::optional<std::string> refusal = journal_refusal(fs, *found)) {
    plan.action = Action::kRefuse;
    plan.reason = *refusal;
    return plan;
  }
  if (!found->entries) {
    plan.action = Action::kDiscard;
    plan.reason = found->name +
                  (found->info.size == 0 ? " is empty" : " is torn") +
                  ": the replacement it began was never committed";
    return plan;
  }
  plan.entries = *found->entries;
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

// The end of a refusal of the recovery.
std::string finishing(std::string_view program) {
  return std::string(program) +
         " first finishes a replacement an earlier run cut short; nothing "
         "was changed";
}

void sync_journal(FileSystem& fs, const std::string& name) {
  FileSystem::Handle h = fs.open(name, OpenMode::kReadOnlyNoFollow);
  HandleGuard guard(fs, h);
  fs.sync(h);
}

}  // namespace

RecoveryPlan plan_recovery(FileSystem& fs, const HeldFiles* held) {
  RecoveryPlan plan = read_journal(fs, fs.list());
  if (plan.action == RecoveryPlan::Action::kFinish)
    judge_entries(fs, plan, held);
  return plan;
}

Recovery recover(FileSystem& fs, std::string_view program,
                 const HeldFiles* held) {
  using Action = RecoveryPlan::Action;
  const std::vector<std::string> listing = fs.list();
  RecoveryPlan plan = read_journal(fs, listing);
  // A recovery writes: never without the lock.
  if (plan.action == Action::kDiscard || plan.action == Action::kFinish)
    require_directory_lock(fs);
  Recovery done{plan.action, {}, {}};
  // A whole journal's own temporaries; an empty or torn one cannot be read
  // for them, and marks as ours every one of either set of names (its owner
  // could delete each, as journal_refusal() found).
  auto delete_temporaries = [&] {
    for (const JournalEntry& e : plan.entries) {
      if (fs.stat(e.temp)) fs.remove(e.temp);
    }
    if (plan.action == Action::kDiscard) {
      for (const std::string& temp :
           temporaries_marked_by_torn_journal(listing))
        fs.remove(temp);
    }
  };
  switch (plan.action) {
    case Action::kNothing:
      return done;
    case Action::kRefuse:
      throw Refusal(plan.reason);
    case Action::kStop:
      throw Failure(kPathFileAccessError, plan.reason);
    case Action::kDiscard: {
      std::vector<std::string> deleted =
          temporaries_marked_by_torn_journal(listing);
      deleted.push_back(plan.journal);
      refuse_what_stops_replacing(fs, deleted, finishing(program));
      // The temporaries first: the journal is what marks them as ours.
      delete_temporaries();
      fs.sync_directory();
      fs.remove(plan.journal);
      fs.sync_directory();
      return done;
    }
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

  // Every entry the recovery renames over, renames or deletes, the data
  // files first.
  {
    std::vector<std::string> touched;
    for (std::size_t i : plan.to_rename)
      touched.push_back(plan.entries[i].target);
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
      const bool renamed =
          std::find(plan.to_rename.begin(), plan.to_rename.end(), i) !=
          plan.to_rename.end();
      if (renamed || plan.action == Action::kRollBack)
        touched.push_back(plan.entries[i].temp);
      if (fs.stat(aside_of(plan.entries, i)))
        touched.push_back(aside_of(plan.entries, i));
    }
    touched.push_back(plan.journal);
    refuse_what_stops_replacing(fs, touched, finishing(program));
  }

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
  if (!found.refusals.empty() || found.doomed.empty()) return found.refusals;
  // A deletion is a change: the lock, and nothing that would stop it.
  require_directory_lock(fs);
  refuse_what_stops_replacing(fs, found.doomed);
  for (const std::string& name : found.doomed) fs.remove(name);
  return {};
}

std::vector<std::string> leftover_refusals(FileSystem& fs) {
  return find_leftovers(fs, false).refusals;
}

bool holds_anything_to_change(FileSystem& fs) {
  const std::vector<std::string> entries = fs.list();
  if (find_entry(entries, kReviewFile) || find_entry(entries, kJournalFile))
    return true;
  auto any_of = [&](const auto& temps) {
    return std::any_of(temps.begin(), temps.end(), [&](std::string_view temp) {
      return find_entry(entries, temp).has_value();
    });
  };
  return any_of(kTemporaries) || any_of(kDosTemporaries);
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
