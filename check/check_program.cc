#include "check/check_program.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "common/records.h"

namespace zt {

namespace {

constexpr std::size_t kReview = 0, kIndex = 1, kTitle = 2, kLatest = 3;

// ------------------------------------------------------------ the files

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
void find_files(FileSystem& fs, std::array<FileFacts, 4>& files) {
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

bool usable(const FileFacts& f) {
  return f.state == FileFacts::State::kPresent ||
         f.state == FileFacts::State::kMissing;
}

// Why a file cannot be used, for the problems and the forecasts.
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

// The name to read a file under; nothing for a file that is not there.
std::optional<std::string_view> name_to_read(const FileFacts& f) {
  if (!f.present()) return std::nullopt;
  return f.names.front();
}

// ------------------------------------------------------------ the layout

std::string plural(std::uint64_t n, std::string_view one,
                   std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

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

// ------------------------------------------------- latest list and keys

void read_latest(FileSystem& fs, CheckReport& report) {
  const FileFacts& f = report.latest_file();
  report.latest_entries = f.present() ? f.records() : 0;
  std::uint64_t bytes = f.present() ? f.bytes : 0;
  SequentialReader reader(fs, name_to_read(f));
  for (int e = 1; e <= kLatestEntries; ++e) {
    LatestFacts entry;
    entry.entry = e;
    entry.in_file = static_cast<std::uint64_t>(e - 1) * kLatestLength < bytes;
    if (entry.in_file) {
      std::string_view bytes_of_entry = reader.next(kLatestLength);
      entry.text = bytes_of_entry.substr(0, kLatestTextWidth);
      entry.number_field = bytes_of_entry.substr(kLatestTextWidth);
      entry.record = text_number(entry.number_field);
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

// ------------------------------------------------------------ journal

std::string_view journal_state(const RecoveryPlan& plan) {
  switch (plan.action) {
    case RecoveryPlan::Action::kNothing:
      return "none";
    case RecoveryPlan::Action::kDiscard:
      return "torn";
    case RecoveryPlan::Action::kRollBack:
      return "undo";
    case RecoveryPlan::Action::kFinish:
      return "finish";
    case RecoveryPlan::Action::kStop:
      return "stuck";
  }
  return "";
}

// What the next run of either program does with the journal.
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
  }
  return {};
}

// ------------------------------------------------------------ forecasts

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
// of each does with them, read off its dry run.
void find_leftovers(FileSystem& fs, CheckReport& report) {
  auto deletes = [](const DryRun& run, const std::string& name) {
    return std::any_of(
        run.changes.begin(), run.changes.end(),
        [&](const FileChange& c) { return c.name == name && c.deleted; });
  };
  for (std::string_view temp : kTemporaries) {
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
    report.leftovers.push_back(leftover);
  }
}

std::string leftover_line(const Leftover& l) {
  std::string line = l.name + ", " + plural(l.bytes, "byte", "bytes") +
                     ", left by an earlier run: ";
  if (l.in_journal) return line + "named in the journal (see Journal)";
  if (l.sort_deletes && l.fix_deletes) return line + "the next run deletes it";
  if (l.sort_deletes) return line + "the next zt-sort deletes it";
  if (l.fix_deletes) return line + "the next zt-fix deletes it";
  return line + "no run would delete it now";
}

void list_problems(CheckReport& report) {
  std::vector<std::string>& problems = report.problems;
  switch (report.journal.action) {
    case RecoveryPlan::Action::kRollBack:
    case RecoveryPlan::Action::kFinish:
    case RecoveryPlan::Action::kStop:
      problems.push_back(journal_line(report.journal));
      break;
    default:
      break;
  }
  if (std::all_of(report.files.begin(), report.files.end(),
                  [](const FileFacts& f) {
                    return f.state == FileFacts::State::kMissing;
                  })) {
    problems.push_back(
        "no database here: none of REVIEW.ZTF, INDEX.ZTF, TITLE.ZTF and "
        "LATEST.ZTF is in this directory");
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
    default:
      break;
  }
}

// --------------------------------------------------------- human output

// The text padded with spaces to `columns` characters (UTF-8 ones count
// once), as setw would pad ASCII.
std::string padded_to(std::string text, std::size_t columns) {
  std::size_t characters = std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  });
  if (characters < columns) text.append(columns - characters, ' ');
  return text;
}

std::string trimmed(std::string_view text) {
  std::size_t end = text.find_last_not_of(' ');
  return std::string(end == std::string_view::npos ? ""
                                                   : text.substr(0, end + 1));
}

std::string file_line(const FileFacts& f) {
  std::ostringstream line;
  line << std::left << std::setw(12) << f.file << std::setw(12);
  switch (f.state) {
    case FileFacts::State::kMissing:
      line << "missing";
      return line.str();
    case FileFacts::State::kAmbiguous:
      line << "two names";
      return line.str();
    case FileFacts::State::kNotRegular:
      line << "not a file";
      return line.str();
    case FileFacts::State::kLink:
      line << "a link";
      return line.str();
    case FileFacts::State::kPresent:
      line << f.names.front();
      break;
  }
  line << std::right << std::setw(9) << f.bytes << std::setw(9) << f.records()
       << std::setw(9) << f.partial_bytes();
  if (f.old_record_length != 0) {
    line << std::setw(14) << f.old_records() << std::setw(9)
         << f.old_partial_bytes();
  }
  return line.str();
}

std::string order_line(const CheckReport& report) {
  if (!usable(report.title()))
    return "not examined: " + why_unusable(report.title());
  if (report.reviews == 0) return "no review";
  return std::string(report.keys_in_order ? "keys in order"
                                          : "keys out of order") +
         ", " + plural(report.blank_titles, "blank title", "blank titles");
}

std::string latest_line(const LatestFacts& entry, TerminalCharset charset) {
  std::ostringstream line;
  line << std::right << std::setw(4) << entry.entry << "  record " << std::left
       << std::setw(7) << entry.record
       << padded_to(entry.title
                        ? "\"" + for_terminal(*entry.title, charset) + "\""
                        : std::string("points at no review"),
                    21);
  // Enough of the entry's own text to tell the entries apart.
  constexpr std::size_t kTextShown = 28;
  std::string text = trimmed(entry.text);
  if (text.size() > kTextShown) text = text.substr(0, kTextShown - 3) + "...";
  line << for_terminal(text, charset);
  return trimmed(line.str());
}

// -------------------------------------------------------------- JSON

// Writes one JSON value, with two-space indentation.  The caller pairs the
// begin and end calls; key() comes before each member of an object.
class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  void key(std::string_view name) {
    separate();
    quoted(name);
    out_ << ": ";
    after_key_ = true;
  }
  void string(std::string_view text) {
    separate();
    quoted(text);
  }
  void number(std::uint64_t n) {
    separate();
    out_ << n;
  }
  void signed_number(long long n) {
    separate();
    out_ << n;
  }
  void boolean(bool b) {
    separate();
    out_ << (b ? "true" : "false");
  }
  void null() {
    separate();
    out_ << "null";
  }

 private:
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ << ',';
      first_.back() = false;
      newline();
    }
  }
  void open(char bracket) {
    separate();
    out_ << bracket;
    first_.push_back(true);
  }
  void close(char bracket) {
    bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline();
    out_ << bracket;
    if (first_.empty()) out_ << '\n';
  }
  void newline() { out_ << '\n' << std::string(2 * first_.size(), ' '); }
  void quoted(std::string_view text) { out_ << json_string(text); }

  std::ostream& out_;
  std::vector<bool> first_;  // per open bracket: no member written yet
  bool after_key_ = false;
};

std::string_view state_name(FileFacts::State state) {
  switch (state) {
    case FileFacts::State::kMissing:
      return "missing";
    case FileFacts::State::kPresent:
      return "present";
    case FileFacts::State::kNotRegular:
      return "not a regular file";
    case FileFacts::State::kLink:
      return "symbolic link";
    case FileFacts::State::kAmbiguous:
      return "names differ only by case";
  }
  return {};
}

std::string_view sort_action_name(SortForecast::Action action) {
  switch (action) {
    case SortForecast::Action::kNothing:
      return "nothing";
    case SortForecast::Action::kRewrite:
      return "rewrite";
    case SortForecast::Action::kRefuse:
      return "refuse";
    case SortForecast::Action::kFail:
      return "fail";
  }
  return {};
}

std::string_view fix_action_name(FixForecast::Action action) {
  switch (action) {
    case FixForecast::Action::kConvert:
      return "convert";
    case FixForecast::Action::kNothing:
      return "nothing";
    case FixForecast::Action::kRefuse:
      return "refuse";
    case FixForecast::Action::kFail:
      return "fail";
  }
  return {};
}

void json_file(JsonWriter& json, const FileFacts& f) {
  json.begin_object();
  json.key("present");
  json.boolean(f.present());
  json.key("state");
  json.string(state_name(f.state));
  json.key("names");
  json.begin_array();
  for (const std::string& name : f.names) json.string(name);
  json.end_array();
  json.key("links");
  json.number(f.links);
  if (f.state == FileFacts::State::kLink) {
    json.key("link_target");
    json.string(f.link_target);
  }
  json.key("bytes");
  json.number(f.bytes);
  json.key("record_length");
  json.number(f.record_length);
  json.key("records");
  json.number(f.records());
  json.key("partial_bytes");
  json.number(f.partial_bytes());
  if (f.old_record_length != 0) {
    json.key("old_record_length");
    json.number(f.old_record_length);
    json.key("old_records");
    json.number(f.old_records());
    json.key("old_partial_bytes");
    json.number(f.old_partial_bytes());
  }
  json.end_object();
}

// The members a dry run adds to a forecast.
void json_dry_run(JsonWriter& json, const DryRun& run) {
  json.key("status");
  json.number(run.status);
  json.key("message");
  json.string(run.message);
  json.key("files");
  json.begin_array();
  for (const FileChange& c : run.changes) {
    json.begin_object();
    json.key("name");
    json.string(c.name);
    json.key("change");
    json.string(c.deleted ? "delete" : c.existed ? "write" : "create");
    if (!c.deleted) {
      json.key("bytes");
      json.number(c.size);
    }
    json.end_object();
  }
  json.end_array();
}

}  // namespace

// ------------------------------------------------------------- public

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

CheckReport examine_database(FileSystem& fs) {
  CheckReport report;
  report.files = empty_facts();
  find_files(fs, report.files);
  judge(report);
  compare_parallel(report);
  read_latest(fs, report);
  read_keys(fs, report);
  report.journal = plan_recovery(fs);
  report.locked = fs.directory_locked() == LockState::kHeld;
  forecast(fs, report);
  find_leftovers(fs, report);
  list_problems(report);
  return report;
}

void print_report(const CheckReport& report, std::ostream& out,
                  TerminalCharset charset) {
  constexpr int kLabel = 13;
  auto label = [&](std::string_view name) {
    out << std::left << std::setw(kLabel) << name;
  };
  out << std::left << std::setw(12) << "File" << std::setw(12) << "Found as"
      << std::right << std::setw(9) << "Bytes" << std::setw(9) << "Records"
      << std::setw(9) << "Partial" << std::setw(14) << "3.00 records"
      << std::setw(9) << "Partial"
      << "\n";
  for (const FileFacts& f : report.files) out << file_line(f) << "\n";
  out << "\n";
  label("Layout");
  out << layout_name(report.layout) << ": " << report.layout_reason << "\n";
  label("Parallel");
  out << (report.parallel_agree ? "agree: " : "disagree: ")
      << report.parallel_detail << "\n";
  label("Order");
  out << order_line(report) << "\n";
  label("Journal");
  out << for_terminal(journal_line(report.journal), charset) << "\n";
  label("Lock");
  out << (report.locked ? "held: a zt-sort or zt-fix run is at work on this "
                          "directory now"
                        : "free: no run is at work on this directory")
      << "\n";
  for (const Leftover& l : report.leftovers) {
    label("Leftover");
    out << leftover_line(l) << "\n";
  }
  label("zt-sort");
  out << for_terminal(describe(report.sort.dry), charset) << "\n";
  print_details(report.sort.dry, out, std::string(kLabel + 2, ' '));
  label("zt-fix");
  out << for_terminal(describe(report.fix.dry), charset) << "\n";
  print_details(report.fix.dry, out, std::string(kLabel + 2, ' '));
  out << "\n";
  label("Latest list");
  if (!report.latest_file().present()) {
    out << "no LATEST.ZTF\n";
  } else {
    out << plural(report.latest_entries, "entry", "entries") << "\n";
    for (const LatestFacts& entry : report.latest) {
      if (entry.in_file) {
        out << latest_line(entry, charset) << "\n";
      } else {
        // The file ends here: one line for the entries it does not reach.
        out << std::right << std::setw(4) << entry.entry;
        if (entry.entry < kLatestEntries) out << " to " << kLatestEntries;
        out << "  not in the file\n";
        break;
      }
    }
  }
  out << "\n";
  if (report.problems.empty()) {
    out << "Good: 4.00 layout, consistent and in order.\n";
    return;
  }
  out << "Needs attention:\n";
  for (const std::string& problem : report.problems) {
    out << "  " << for_terminal(problem, charset) << "\n";
  }
}

void print_json(const CheckReport& report, std::ostream& out) {
  JsonWriter json(out);
  json.begin_object();
  json.key("files");
  json.begin_object();
  for (const FileFacts& f : report.files) {
    json.key(f.file);
    json_file(json, f);
  }
  json.end_object();

  json.key("layout");
  json.string(layout_name(report.layout));
  json.key("layout_reason");
  json.string(report.layout_reason);
  json.key("reviews");
  json.number(report.reviews);

  json.key("parallel");
  json.begin_object();
  json.key("agree");
  json.boolean(report.parallel_agree);
  json.key("detail");
  json.string(report.parallel_detail);
  json.end_object();

  json.key("order");
  json.begin_object();
  json.key("examined");
  json.boolean(usable(report.title()));
  json.key("keys_in_order");
  json.boolean(report.keys_in_order);
  json.key("blank_titles");
  json.number(report.blank_titles);
  json.end_object();

  json.key("sort");
  json.begin_object();
  json.key("action");
  json.string(sort_action_name(report.sort.action));
  json.key("keeps");
  json.number(report.sort.keeps);
  json.key("reason");
  json.string(report.sort.reason);
  json_dry_run(json, report.sort.dry.run);
  json.key("renumbered");
  json.begin_array();
  for (const SortOutcome::Renumbered& r : report.sort.dry.outcome.renumbered) {
    json.begin_object();
    json.key("entry");
    json.number(r.entry);
    json.key("from");
    json.signed_number(r.from);
    json.key("to");
    json.number(r.to);
    json.end_object();
  }
  json.end_array();
  json.end_object();

  json.key("fix");
  json.begin_object();
  json.key("action");
  json.string(fix_action_name(report.fix.action));
  json.key("records");
  json.number(report.fix.records);
  json.key("reason");
  json.string(report.fix.reason);
  json_dry_run(json, report.fix.dry.run);
  json.end_object();

  json.key("journal");
  json.begin_object();
  json.key("state");
  json.string(journal_state(report.journal));
  json.key("next_run");
  json.string(journal_line(report.journal));
  json.end_object();
  json.key("locked");
  json.boolean(report.locked);
  json.key("leftovers");
  json.begin_array();
  for (const Leftover& l : report.leftovers) {
    json.begin_object();
    json.key("name");
    json.string(l.name);
    json.key("bytes");
    json.number(l.bytes);
    json.key("sort_deletes");
    json.boolean(l.sort_deletes);
    json.key("fix_deletes");
    json.boolean(l.fix_deletes);
    json.key("in_journal");
    json.boolean(l.in_journal);
    json.end_object();
  }
  json.end_array();

  json.key("latest_entries");
  json.number(report.latest_entries);
  json.key("latest");
  json.begin_array();
  for (const LatestFacts& entry : report.latest) {
    json.begin_object();
    json.key("entry");
    json.number(entry.entry);
    json.key("in_file");
    json.boolean(entry.in_file);
    if (entry.in_file) {
      json.key("text");
      json.string(entry.text);
      json.key("number_field");
      json.string(entry.number_field);
      json.key("record");
      json.signed_number(entry.record);
      json.key("title");
      if (entry.title) {
        json.string(*entry.title);
      } else {
        json.null();
      }
    }
    json.end_object();
  }
  json.end_array();

  json.key("problems");
  json.begin_array();
  for (const std::string& problem : report.problems) json.string(problem);
  json.end_array();
  json.key("status");
  json.number(report.status());
  json.end_object();
}

int run_check(FileSystem& fs, std::ostream& out, bool json,
              std::ostream& errors, TerminalCharset charset) {
  CheckReport report;
  try {
    report = examine_database(fs);
  } catch (const Failure& failure) {
    errors << kCheckProgram.name
           << ": cannot read the database: " << failure.detail() << "\n";
    return kExitUsage;
  }
  if (json) {
    print_json(report, out);
  } else {
    print_report(report, out, charset);
  }
  return report.status();
}

const ProgramInfo kCheckProgram{
    "zt-check",
    "[DIR]",
    "Report what state the review database in DIR (default: the current\n"
    "directory) is in: the data files, their record layout, whether the\n"
    "parallel files agree, whether the titles are in order, what zt-sort and\n"
    "zt-fix would do, and where the latest list points.\n"
    "\n"
    "No file is written, created or deleted.  File names are matched without\n"
    "regard to case.\n"
    "\n"
    "      --json     print the same facts as one JSON object\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the database is in the 4.00 layout, consistent and in order\n"
    "  1  it needs attention: 3.00 layout, layout not clear, parallel files\n"
    "     that disagree, zt-sort would rewrite it or fail, a name that\n"
    "     cannot be used\n"
    "  2  bad usage, or the directory or a file cannot be read\n",
    {"--json"},
};

}  // namespace zt
