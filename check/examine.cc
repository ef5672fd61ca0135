#include "check/examine.h"

#include <algorithm>
#include <cstring>

#include "common/records.h"

namespace zt {

namespace {
constexpr std::string_view kCheckName = "zt-check";
}  // namespace

bool usable(const FileFacts& f) {
  return f.present() || f.state == FileFacts::State::kMissing;
}

std::uint64_t records_in(const FileFacts& f, Layout layout) {
  const bool old = layout == Layout::kOld && f.old_record_length != 0;
  return old ? f.old_records() : f.records();
}

std::uint64_t partial_in(const FileFacts& f, Layout layout) {
  const bool old = layout == Layout::kOld && f.old_record_length != 0;
  return old ? f.old_partial_bytes() : f.partial_bytes();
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

void judge(CheckReport& report) {
  const FileFacts& review = report.review();
  const FileFacts& index = report.index();
  if (!usable(review) || !usable(index)) {
    report.layout = Layout::kNotClear;
    return;
  }
  LayoutJudgement judged = judge_layout(review.bytes, index.bytes);
  report.layout = judged.current && judged.old ? Layout::kEmpty
                  : judged.current             ? Layout::kCurrent
                  : judged.old                 ? Layout::kOld
                                               : Layout::kNotClear;
  report.reviews =
      report.layout == Layout::kOld ? review.old_records() : review.records();
}

// The three parallel files agree when they hold the same number of whole
// records, in the layout the data is in, and nothing more.
void compare_parallel(CheckReport& report) {
  bool agree = true;
  for (std::size_t i : {kReview, kIndex, kTitle}) {
    const FileFacts& f = report.files[i];
    agree = agree && usable(f) &&
            records_in(f, report.layout) ==
                records_in(report.review(), report.layout) &&
            partial_in(f, report.layout) == 0;
  }
  report.parallel_agree = agree;
}

// A parallel file shorter than the reviews is read as NUL bytes past its
// end, and written so by the programs; records that hold only NUL bytes
// are what such a run leaves.  zt-fix writes the widened index field 2 of
// a NUL record as NUL and a space, so that one space does not make an
// index record real.
bool made_up(std::string_view record, bool converted_index) {
  for (std::size_t k = 0; k < record.size(); ++k) {
    if (record[k] == '\0') continue;
    if (converted_index && k == 2 && record[k] == ' ') continue;
    return false;
  }
  return true;
}

void note_made_up(FileFacts& f, std::uint64_t record) {
  if (f.made_up_records++ == 0) f.first_made_up = record;
}

// Short and made-up states, once the records of the index and the keys
// have been read.
void mark_short(CheckReport& report) {
  for (std::size_t i : {kIndex, kTitle}) {
    FileFacts& f = report.files[i];
    if (!f.present()) continue;
    const std::uint64_t whole = records_in(f, report.layout);
    if (whole < report.reviews) {
      f.state = FileFacts::State::kShort;
      f.missing_records = report.reviews - whole;
    } else if (f.made_up_records != 0) {
      f.state = FileFacts::State::kMadeUp;
    }
  }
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
  FileFacts& title = report.files[kTitle];
  const std::uint64_t whole = title.present() ? title.records() : 0;
  for (std::uint64_t r = 1; r <= last; ++r) {
    std::string_view key = reader.next(kTitleLength);
    if (is_blank_title(key)) ++report.blank_titles;
    if (r <= whole && made_up(key, false)) note_made_up(title, r);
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

// The index records of reviews 1 to N that the file holds, for those that
// hold only NUL bytes.
void read_index(FileSystem& fs, CheckReport& report) {
  FileFacts& index = report.files[kIndex];
  if (!index.present()) return;
  const bool old = report.layout == Layout::kOld;
  const int length = old ? kOldIndexLength : kIndexLength;
  const std::uint64_t last =
      std::min<std::uint64_t>({report.reviews, index.bytes / length,
                               static_cast<std::uint64_t>(kMaxRecordCount)});
  SequentialReader reader(fs, name_to_read(index));
  for (std::uint64_t r = 1; r <= last; ++r) {
    if (made_up(reader.next(length), !old)) note_made_up(index, r);
  }
  reader.finish();
}

// REVIEW.ZTF is read as the other files are, so that one that cannot be
// read is this report's failure to read the database, not a forecast.
void read_reviews(FileSystem& fs, const CheckReport& report) {
  if (!report.review().present()) return;
  SequentialReader reader(fs, name_to_read(report.review()));
  reader.next(kReviewLength);
  reader.finish();
}

// ----------------------------------------------------------- forecasts

// The programs themselves, run dry over the directory: what they would do
// is what they do.
void forecast(FileSystem& fs, CheckReport& report) {
  SortForecast& sort = report.sort;
  sort.dry = dry_run_sort(fs);
  sort.reason = reason(sort.dry);
  sort.refusals = sort.dry.outcome.refusals;
  // Nothing is dropped but by a rewrite: otherwise REVIEW.ZTF keeps what
  // it holds, as the journal leaves it.
  sort.keeps = report.reviews;
  switch (sort.dry.outcome.action) {
    case SortOutcome::Action::kNothing:
      // The journal's replacement is a change of its own.
      sort.action = sort.dry.outcome.recovered && !sort.dry.run.changes.empty()
                        ? SortForecast::Action::kRecover
                        : SortForecast::Action::kNothing;
      sort.keeps = static_cast<std::uint64_t>(sort.dry.outcome.reviews);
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
  fix.refusals = fix.dry.outcome.refusals;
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
    refusals = leftover_refusals(fs);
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
  std::vector<Problem>& problems = report.problems;
  using Kind = Problem::Kind;
  auto add = [&](Kind kind, std::size_t index = 0) {
    problems.push_back({kind, index});
  };
  if (report.locked()) {
    add(Kind::kAtWork);
    return;
  }
  switch (report.journal.action) {
    case RecoveryPlan::Action::kRollBack:
    case RecoveryPlan::Action::kFinish:
    case RecoveryPlan::Action::kStop:
    case RecoveryPlan::Action::kRefuse:
      add(Kind::kJournal);
      break;
    default:
      break;
  }
  if (report.no_database) {
    add(Kind::kNoDatabase);
    return;
  }
  for (std::size_t i = 0; i < report.files.size(); ++i) {
    if (!usable(report.files[i])) add(Kind::kUnusable, i);
  }
  const bool all_usable =
      std::all_of(report.files.begin(), report.files.end(), usable);
  if (report.layout == Layout::kOld) {
    add(Kind::kOldLayout);
  } else if (report.layout == Layout::kNotClear && usable(report.review()) &&
             usable(report.index())) {
    add(Kind::kLayoutNotClear);
  }
  for (std::size_t i = 0; i < report.files.size(); ++i) {
    if (report.files[i].present() && report.files[i].links > 1)
      add(Kind::kHardLinks, i);
  }
  for (std::size_t i = 0; i < report.leftovers.size(); ++i) {
    if (!report.leftovers[i].in_journal) add(Kind::kLeftover, i);
  }
  if (!report.parallel_agree && usable(report.review()) &&
      usable(report.index()) && usable(report.title())) {
    add(Kind::kParallel);
  }
  for (std::size_t i : {kIndex, kTitle}) {
    const FileFacts& f = report.files[i];
    if (f.state == FileFacts::State::kShort) add(Kind::kShort, i);
    if (f.made_up_records != 0) add(Kind::kMadeUp, i);
  }
  switch (report.sort.action) {
    case SortForecast::Action::kRewrite:
      add(Kind::kSortRewrites);
      break;
    case SortForecast::Action::kFail:
      if (all_usable) add(Kind::kSortFails);
      break;
    case SortForecast::Action::kRefuse:
      // 3.00 data has its own line above, and so have a temporary that is
      // not ours and a journal that is not obeyed; what else zt-sort
      // refuses is said in its own words.
      if (report.layout != Layout::kOld &&
          report.journal.action != RecoveryPlan::Action::kRefuse &&
          all_usable &&
          std::none_of(report.leftovers.begin(), report.leftovers.end(),
                       [](const Leftover& l) { return l.not_ours; })) {
        for (std::size_t i = 0;
             i < std::max<std::size_t>(report.sort.refusals.size(), 1); ++i)
          add(Kind::kSortRefuses, i);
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
  report.no_database = holds_no_database(fs);
  find_files(fs, report.files);
  judge(report);
  compare_parallel(report);
  read_reviews(fs, report);
  read_latest(fs, report);
  read_keys(fs, report);
  read_index(fs, report);
  mark_short(report);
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
