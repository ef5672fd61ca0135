#include "check/examine.h"

#include <algorithm>
#include <cstring>

#include "common/records.h"

namespace zt {

namespace {
constexpr std::string_view kCheckName = "zt-check";
}  // namespace

// -------------------------------------------------------- shared words

bool usable(const FileFacts& f) {
  return f.state == FileFacts::State::kPresent ||
         f.state == FileFacts::State::kMissing;
}

std::string why_unusable(const FileFacts& f) {
  if (f.state == FileFacts::State::kAmbiguous) {
    return std::string(f.file) + ": names that differ only by case (" +
           name_list(f.names) + ")";
  }
  if (f.state == FileFacts::State::kLink) {
    return std::string(f.file) + ": " + f.names.front() +
           " is a symbolic link (to " + f.link_target +
           "); the programs work only on the real files";
  }
  return std::string(f.file) + ": " + f.names.front() +
         " is not a regular file";
}

std::string plural(std::uint64_t n, std::string_view one,
                   std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string journal_line(const RecoveryPlan& plan) {
  std::vector<std::string> targets;
  for (std::size_t i : plan.to_rename)
    targets.push_back(plan.entries[i].target);
  switch (plan.action) {
    case RecoveryPlan::Action::kNothing:
      return "none";
    case RecoveryPlan::Action::kDiscard:
      return plan.reason +
             "; the next run deletes it and the temporaries, "
             "no data file was touched";
    case RecoveryPlan::Action::kRollBack:
      return plan.journal + ": a replacement cut short, but " + plan.reason +
             "; the next run undoes it, the data files stay as they are";
    case RecoveryPlan::Action::kFinish:
      return plan.journal + ": a replacement cut short; the next run " +
             (targets.empty() ? std::string("deletes the journal, every file "
                                            "is in place")
                              : "puts " + name_list(targets) + " in place");
    case RecoveryPlan::Action::kStop:
      return plan.reason +
             "; zt-sort and zt-fix refuse to run until it is "
             "settled by hand";
    case RecoveryPlan::Action::kRefuse:
      return plan.reason;
  }
  return {};
}

std::string leftover_line(const Leftover& l) {
  if (l.not_ours)
    return l.name + ", " + plural(l.bytes, "byte", "bytes") + ", " + l.advice;
  std::string line = l.name + ", " + plural(l.bytes, "byte", "bytes") +
                     ", left by an earlier run: ";
  if (l.in_journal) return line + "named in the journal (see Journal)";
  if (l.sort_deletes && l.fix_deletes) return line + "the next run deletes it";
  if (l.sort_deletes) return line + "the next zt-sort deletes it";
  if (l.fix_deletes) return line + "the next zt-fix deletes it";
  return line + "no run would delete it now";
}

std::string_view layout_name(Layout layout) {
  switch (layout) {
    case Layout::kEmpty:
      return "empty";
    case Layout::kCurrent:
      return "4.00";
    case Layout::kOld:
      return "3.00";
    case Layout::kNotClear:
      return "not clear";
  }
  return {};
}

namespace {

constexpr std::size_t kReview = 0, kIndex = 1, kTitle = 2, kLatest = 3;

// ----------------------------------------------------------- the files

std::array<FileFacts, 4> empty_facts() {
  std::array<FileFacts, 4> files;
  auto facts = [](std::string_view file, int length, int old_length) {
    FileFacts f;
    f.file = file;
    f.record_length = length;
    f.old_record_length = old_length;
    return f;
  };
  files[kReview] = facts(kReviewFile, kReviewLength, kOldReviewLength);
  files[kIndex] = facts(kIndexFile, kIndexLength, kOldIndexLength);
  files[kTitle] = facts(kTitleFile, kTitleLength, 0);
  files[kLatest] = facts(kLatestFile, kLatestLength, 0);
  return files;
}

// Finds each file under its name in any case, from one listing, so that the
// four files are judged from the same view of the directory.
// With `names_only`, the listing alone: a file's length is not looked at
// (on Windows that opens it).
void find_files(FileSystem& fs, std::array<FileFacts, 4>& files,
                bool names_only = false) {
  std::vector<std::string> entries = fs.list();
  std::sort(entries.begin(), entries.end());
  for (FileFacts& f : files) {
    for (const std::string& entry : entries) {
      if (upper_case(entry) == f.file) f.names.push_back(entry);
    }
    if (f.names.empty()) {
      f.state = FileFacts::State::kMissing;
    } else if (f.names.size() > 1) {
      f.state = FileFacts::State::kAmbiguous;
    } else if (names_only) {
      f.state = FileFacts::State::kPresent;
    } else {
      // A link is looked at, never followed: the programs refuse it.
      std::optional<FileInfo> info = fs.stat(f.names.front());
      if (info && info->symlink) {
        f.state = FileFacts::State::kLink;
        f.link_target = info->link_target;
      } else if (info && info->regular) {
        f.state = FileFacts::State::kPresent;
        f.bytes = info->size;
        f.links = info->links;
      } else {
        f.state = FileFacts::State::kNotRegular;
      }
    }
  }
}

// The name to read a file under; nothing for a file that is not there.
std::optional<std::string_view> name_to_read(const FileFacts& f) {
  if (!f.present()) return std::nullopt;
  return f.names.front();
}

// ---------------------------------------------------------- the layout

// How a file's length reads in the two layouts, for the reason of a layout
// that is not clear.
std::string whole_records(const FileFacts& f) {
  std::string text;
  auto add = [&](int length) {
    if (f.bytes % length != 0) return;
    if (!text.empty()) text += " or ";
    text += plural(f.bytes / length, "record", "records") + " of " +
            std::to_string(length) + " bytes";
  };
  add(f.record_length);
  add(f.old_record_length);
  if (text.empty()) {
    text = "no whole number of " + std::to_string(f.record_length) + "- or " +
           std::to_string(f.old_record_length) + "-byte records (" +
           plural(f.bytes, "byte", "bytes") + ")";
  }
  return text;
}

void judge(CheckReport& report) {
  const FileFacts& review = report.review();
  const FileFacts& index = report.index();
  for (const FileFacts* f : {&review, &index}) {
    if (!usable(*f)) {
      report.layout = Layout::kNotClear;
      report.layout_reason = why_unusable(*f);
      return;
    }
  }
  LayoutJudgement judged = judge_layout(review.bytes, index.bytes);
  auto both = [&](int review_length, int index_length) {
    return "REVIEW.ZTF and INDEX.ZTF hold " +
           plural(review.bytes / review_length, "record", "records") +
           " each, of " + std::to_string(review_length) + " and " +
           std::to_string(index_length) + " bytes";
  };
  if (judged.current && judged.old) {
    report.layout = Layout::kEmpty;
    report.layout_reason = "REVIEW.ZTF and INDEX.ZTF hold no record";
  } else if (judged.current) {
    report.layout = Layout::kCurrent;
    report.layout_reason = both(kReviewLength, kIndexLength);
  } else if (judged.old) {
    report.layout = Layout::kOld;
    report.layout_reason = both(kOldReviewLength, kOldIndexLength);
  } else {
    report.layout = Layout::kNotClear;
    report.layout_reason = "REVIEW.ZTF holds " + whole_records(review) +
                           ", INDEX.ZTF " + whole_records(index);
  }
  report.reviews =
      report.layout == Layout::kOld ? review.old_records() : review.records();
}

// The three parallel files agree when they hold the same number of whole
// records, in the layout the data is in, and nothing more.
void compare_parallel(CheckReport& report) {
  bool old = report.layout == Layout::kOld;
  struct Count {
    const FileFacts* f;
    std::uint64_t records, partial;
  };
  std::vector<Count> counts;
  for (std::size_t i : {kReview, kIndex, kTitle}) {
    const FileFacts& f = report.files[i];
    if (!usable(f)) {
      report.parallel_agree = false;
      report.parallel_detail = why_unusable(f);
      return;
    }
    bool use_old = old && f.old_record_length != 0;
    counts.push_back({&f, use_old ? f.old_records() : f.records(),
                      use_old ? f.old_partial_bytes() : f.partial_bytes()});
  }
  bool agree = true;
  for (const Count& c : counts) {
    agree = agree && c.records == counts.front().records && c.partial == 0;
  }
  report.parallel_agree = agree;
  if (agree) {
    report.parallel_detail =
        plural(counts.front().records, "record", "records") + " each";
    return;
  }
  std::string detail = "REVIEW.ZTF, INDEX.ZTF and TITLE.ZTF hold ";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    detail += i == 0 ? "" : i + 1 == counts.size() ? " and " : ", ";
    detail += std::to_string(counts[i].records);
    if (counts[i].partial != 0) {
      detail += " (+" + std::to_string(counts[i].partial) + " bytes)";
    }
  }
  report.parallel_detail = detail + " records";
}

// ------------------------------------------------ latest list and keys

void read_latest(FileSystem& fs, CheckReport& report) {
  const FileFacts& f = report.latest_file();
  report.latest_entries = f.present() ? f.records() : 0;
  std::uint64_t bytes = f.present() ? f.bytes : 0;
  SequentialReader reader(fs, name_to_read(f));
  for (int e = 1; e <= kLatestEntries; ++e) {
    LatestFacts entry;
    entry.entry = e;
    const std::uint64_t start =
        static_cast<std::uint64_t>(e - 1) * kLatestLength;
    entry.in_file = start < bytes;
    if (entry.in_file) {
      entry.bytes = std::min<std::uint64_t>(bytes - start, kLatestLength);
      entry.partial = entry.bytes < kLatestLength;
      std::string_view bytes_of_entry = reader.next(kLatestLength);
      entry.text = bytes_of_entry.substr(0, kLatestTextWidth);
      entry.number_field = bytes_of_entry.substr(kLatestTextWidth);
      if (!entry.partial) entry.record = text_number(entry.number_field);
    }
    report.latest.push_back(std::move(entry));
  }
  reader.finish();
}

// Walks the title keys of reviews 1 to N as zt-sort loads them, noting
// whether they are in order (unsigned bytes, as zt-sort compares them), how
// many are blank, and the keys the latest entries point at.
void read_keys(FileSystem& fs, CheckReport& report) {
  if (!usable(report.title())) return;
  SequentialReader reader(fs, name_to_read(report.title()));
  std::string previous;
  // No further than a program could count: a huge sparse review file must
  // not make the report endless.
  const std::uint64_t last = std::min<std::uint64_t>(
      report.reviews, static_cast<std::uint64_t>(kMaxRecordCount));
  for (std::uint64_t r = 1; r <= last; ++r) {
    std::string_view key = reader.next(kTitleLength);
    if (is_blank_title(key)) ++report.blank_titles;
    if (!previous.empty() &&
        std::memcmp(previous.data(), key.data(), kTitleLength) > 0) {
      report.keys_in_order = false;
    }
    previous.assign(key);
    for (LatestFacts& entry : report.latest) {
      if (entry.in_file && entry.record > 0 &&
          static_cast<std::uint64_t>(entry.record) == r) {
        entry.title = previous;
      }
    }
  }
  reader.finish();
}

// ----------------------------------------------------------- forecasts

// The programs themselves, run dry over the directory: what they would do
// is what they do.
void forecast(FileSystem& fs, CheckReport& report) {
  SortForecast& sort = report.sort;
  sort.dry = dry_run_sort(fs);
  sort.reason = reason(sort.dry);
  switch (sort.dry.outcome.action) {
    case SortOutcome::Action::kNothing:
      sort.action = SortForecast::Action::kNothing;
      break;
    case SortOutcome::Action::kRewrote:
      sort.action = SortForecast::Action::kRewrite;
      sort.keeps = static_cast<std::uint64_t>(sort.dry.outcome.kept);
      break;
    case SortOutcome::Action::kRefused:
      sort.action = SortForecast::Action::kRefuse;
      break;
    case SortOutcome::Action::kFailed:
      sort.action = SortForecast::Action::kFail;
      break;
  }

  FixForecast& fix = report.fix;
  fix.dry = dry_run_fix(fs);
  // A device error while the programs read the directory is this report's
  // failure to read it, not something they would meet again; what the
  // directory holds (a directory in place of a file, a file that cannot be
  // opened) they would meet, and it is their forecast.
  for (const DryRun* run : {&sort.dry.run, &fix.dry.run}) {
    const std::optional<Failure>& failure = run->failure_underneath;
    if (failure && failure->code() == kDeviceIoError) throw *failure;
  }
  fix.reason = reason(fix.dry);
  switch (fix.dry.outcome.action) {
    case FixOutcome::Action::kConverted:
      fix.action = FixForecast::Action::kConvert;
      fix.records = fix.dry.outcome.records;
      break;
    case FixOutcome::Action::kNothing:
      fix.action = FixForecast::Action::kNothing;
      break;
    case FixOutcome::Action::kRefused:
      fix.action = FixForecast::Action::kRefuse;
      break;
    case FixOutcome::Action::kRefusedAtPrompt:  // answered "y": cannot be
    case FixOutcome::Action::kFailed:
      fix.action = FixForecast::Action::kFail;
      break;
  }
}

// The programs' temporaries found in the directory, and what the next run
// of each does with them, read off its dry run.  With no journal beside
// them those of the DOS names are not the programs' own: each one's advice
// is the programs' refusal of it.
void find_leftovers(FileSystem& fs, CheckReport& report) {
  std::vector<std::string> refusals;
  if (report.journal.action == RecoveryPlan::Action::kNothing)
    refusals = foreign_temporaries(fs, false);
  auto deletes = [](const DryRun& run, const std::string& name) {
    return std::any_of(
        run.changes.begin(), run.changes.end(),
        [&](const FileChange& c) { return c.name == name && c.deleted; });
  };
  std::vector<std::string_view> names(kTemporaries.begin(), kTemporaries.end());
  names.insert(names.end(), kDosTemporaries.begin(), kDosTemporaries.end());
  for (std::string_view temp : names) {
    std::optional<std::string> entry = find_entry(fs, temp);
    if (!entry) continue;
    Leftover leftover;
    leftover.name = *entry;
    leftover.bytes = file_length(fs, *entry);
    leftover.in_journal = std::any_of(
        report.journal.entries.begin(), report.journal.entries.end(),
        [&](const JournalEntry& e) { return e.temp == *entry; });
    leftover.sort_deletes = deletes(report.sort.dry.run, *entry);
    leftover.fix_deletes = deletes(report.fix.dry.run, *entry);
    if (report.journal.action == RecoveryPlan::Action::kRefuse) {
      leftover.not_ours = true;
      leftover.advice =
          "beside a journal that no run obeys (see Journal): left as it is";
    }
    const bool dos_name =
        std::find(kDosTemporaries.begin(), kDosTemporaries.end(), temp) !=
        kDosTemporaries.end();
    if (dos_name && !refusals.empty()) {
      leftover.not_ours = true;
      leftover.advice = refusals.front();
      refusals.erase(refusals.begin());
      // The programs' refusal names the file itself.
      if (leftover.advice.rfind(*entry + " ", 0) == 0)
        leftover.advice.erase(0, entry->size() + 1);
    }
    report.leftovers.push_back(leftover);
  }
}

void list_problems(CheckReport& report) {
  std::vector<std::string>& problems = report.problems;
  if (report.locked()) {
    problems.push_back(
        "a zt-sort or zt-fix run is at work on this directory now: no data "
        "file was read (run zt-check again when it has ended)");
    return;
  }
  switch (report.journal.action) {
    case RecoveryPlan::Action::kRollBack:
    case RecoveryPlan::Action::kFinish:
    case RecoveryPlan::Action::kStop:
    case RecoveryPlan::Action::kRefuse:
      problems.push_back(journal_line(report.journal));
      break;
    default:
      break;
  }
  if (std::all_of(report.files.begin(), report.files.end(),
                  [](const FileFacts& f) {
                    return f.state == FileFacts::State::kMissing;
                  })) {
    problems.emplace_back(kNoDatabase);
    return;
  }
  for (const FileFacts& f : report.files) {
    if (!usable(f)) problems.push_back(why_unusable(f));
  }
  if (report.layout == Layout::kOld) {
    problems.push_back("the data is in the 3.00 layout: run zt-fix once");
  } else if (report.layout == Layout::kNotClear && usable(report.review()) &&
             usable(report.index())) {
    problems.push_back("the layout is not clear: " + report.layout_reason);
  }
  for (const FileFacts& f : report.files) {
    if (f.present() && f.links > 1) {
      problems.push_back(std::string(f.file) + ": " + f.names.front() +
                         " has " + std::to_string(f.links) +
                         " names (hard links); the programs refuse it");
    }
  }
  for (const Leftover& l : report.leftovers) {
    if (!l.in_journal) problems.push_back(leftover_line(l));
  }
  if (!report.parallel_agree && usable(report.review()) &&
      usable(report.index()) && usable(report.title())) {
    problems.push_back("the parallel files disagree: " +
                       report.parallel_detail);
  }
  switch (report.sort.action) {
    case SortForecast::Action::kRewrite:
      problems.push_back("zt-sort would rewrite the files: " +
                         report.sort.reason);
      break;
    case SortForecast::Action::kFail:
      if (usable(report.review()) && usable(report.index()) &&
          usable(report.title()) && usable(report.latest_file())) {
        problems.push_back("zt-sort would fail: " + report.sort.reason);
      }
      break;
    case SortForecast::Action::kRefuse:
      // 3.00 data has its own line above, and so have a temporary that is
      // not ours and a journal that is not obeyed; what else zt-sort
      // refuses is said in its own words.
      if (report.layout != Layout::kOld &&
          report.journal.action != RecoveryPlan::Action::kRefuse &&
          usable(report.review()) && usable(report.index()) &&
          usable(report.title()) && usable(report.latest_file()) &&
          std::none_of(report.leftovers.begin(), report.leftovers.end(),
                       [](const Leftover& l) { return l.not_ours; })) {
        problems.push_back("zt-sort would refuse: " + report.sort.reason);
      }
      break;
    default:
      break;
  }
}

}  // namespace

namespace {

// The files, their layout, the keys and the latest list, from `fs`.
void examine_data(FileSystem& fs, CheckReport& report) {
  report.files = empty_facts();
  find_files(fs, report.files);
  judge(report);
  compare_parallel(report);
  read_latest(fs, report);
  read_keys(fs, report);
}

}  // namespace

CheckReport examine_database(FileSystem& fs) {
  CheckReport report;
  // A run at work holds its data files watched: opening one would break
  // the watch (and wait for the run).  Only the listing is looked at.
  report.lock = fs.directory_locked();
  if (report.lock == LockState::kUnknown)
    report.lock_trouble = fs.lock_trouble();
  if (report.locked()) {
    // Not even looked at: on Windows a look opens the file, and under Wine
    // that breaks a Linux run's lease as a reader's open does.
    report.files = empty_facts();
    find_files(fs, report.files, true);
    for (const auto* names : {&kTemporaries, &kDosTemporaries}) {
      for (std::string_view temp : *names) {
        if (std::optional<std::string> entry = find_entry(fs, temp)) {
          Leftover leftover;
          leftover.name = *entry;
          report.leftovers.push_back(leftover);
        }
      }
    }
    list_problems(report);
    return report;
  }
  report.journal = plan_recovery(fs);
  using Action = RecoveryPlan::Action;
  const bool waits = (report.journal.action == Action::kFinish &&
                      !report.journal.to_rename.empty()) ||
                     report.journal.action == Action::kRollBack;
  if (waits) {
    // The data as the next run leaves it: the recovery itself, over a view
    // of the directory that keeps its changes in memory.
    DryRunFileSystem after(fs);
    try {
      recover(after, kCheckName);
      report.view = CheckReport::View::kAsTheJournalLeaves;
    } catch (const Refusal& refusal) {
      report.view = CheckReport::View::kCannotTell;
      report.view_reason = refusal.message();
    } catch (const Failure& failure) {
      report.view = CheckReport::View::kCannotTell;
      report.view_reason = failure.detail();
    }
    if (report.view == CheckReport::View::kAsTheJournalLeaves) {
      examine_data(after, report);
    } else {
      examine_data(fs, report);
    }
  } else {
    if (report.journal.action == Action::kStop) {
      report.view = CheckReport::View::kCannotTell;
      report.view_reason = report.journal.reason;
    }
    examine_data(fs, report);
  }
  forecast(fs, report);
  find_leftovers(fs, report);
  list_problems(report);
  return report;
}

}  // namespace zt
