#include "fix/fix_program.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/records.h"

namespace zt {

const ProgramInfo kFixProgram{
    "zt-fix",
    "[DIR]",
    "Convert the database in DIR (default: the current directory) once\n"
    "from the 3.00 record layout to the 4.00 layout.\n"
    "\n"
    "REVIEW.ZTF and INDEX.ZTF are rewritten record by record into\n"
    "ZTREVIEW.TMP and ZTINDEX.TMP, which then replace them; every field\n"
    "keeps its text, and review field 7 and index field 2 grow by one\n"
    "space.  TITLE.ZTF and LATEST.ZTF are not touched.  The program asks\n"
    "first: Y goes on, any other key stops it with every file untouched.\n"
    "Data already in the 4.00 layout, or not plainly in the 3.00 layout (a\n"
    "partial record at the end of REVIEW.ZTF, a review or index file in the\n"
    "4.00 layout, index records past the last review), is refused\n"
    "untouched, and so are a directory that holds none of REVIEW.ZTF,\n"
    "INDEX.ZTF, TITLE.ZTF and LATEST.ZTF (no database), a data file\n"
    "another program has open or changes meanwhile, a write-protected one,\n"
    "a REVIEW.TMP, INDEX.TMP, TITLE.TMP or LATEST.TMP that a DOS program\n"
    "cut short left, and a journal (ZT-REPL.JNL) made by a user who could\n"
    "not have made its changes by hand: close the database application\n"
    "first.  What can be refused without the key is refused before the\n"
    "program asks, every refusal seen at once, one line each; all is looked\n"
    "at again after the key.  When INDEX.ZTF holds fewer records than\n"
    "REVIEW.ZTF, the missing ones are written as NUL bytes, and a warning\n"
    "says so.  File names are matched without regard to case.\n"
    "When the program file itself lies in DIR (a copy put beside the data),\n"
    "it deletes itself at the end, as it is to be run only once.  A failure\n"
    "is shown on the screen with its error code and reported on standard\n"
    "error; a failure before REVIEW.ZTF is replaced leaves the data files\n"
    "as they were.  At the end, one line on standard error says what was\n"
    "done.\n"
    "\n"
    "  -y, --yes           answer the prompt with Y, without waiting for a\n"
    "                      key (the introduction is still shown, its\n"
    "                      question only on a terminal), and wait for no\n"
    "                      key after a failure either\n"
    "      --drop-partial  drop a partial record at the end of REVIEW.ZTF\n"
    "                      instead of refusing the data\n"
    "      --drop-extra    drop the records of INDEX.ZTF past the last review\n"
    "                      instead of refusing the data\n"
    "      --delete-temporaries\n"
    "                      delete REVIEW.TMP, INDEX.TMP, TITLE.TMP and\n"
    "                      LATEST.TMP left by a DOS program that did not\n"
    "                      finish instead of refusing to touch them (the\n"
    "                      ZT*.TMP files that a run of zt-sort or zt-fix\n"
    "                      cut short left go without asking)\n"
    "      --dry-run       change nothing and ask nothing: say what a run\n"
    "                      would do (answered Y), which files it would write\n"
    "                      or delete, and exit with its status\n"
    "      --quiet         leave out the line that says what the run did\n"
    "      --help          display this help and exit\n"
    "      --version       output version information and exit\n"
    "      --              end of options: what follows is DIR, even if it\n"
    "                      begins with '-'\n"
    "\n"
    "Exit status:\n"
    "    0  converted, or REVIEW.ZTF is empty or missing: nothing to convert\n"
    "    1  failed, or the data was refused\n"
    "    2  bad usage, DIR cannot be used, or a file of it was given as a\n"
    "       descriptor (standard input, say)\n"
    "    3  refused at the prompt\n"
    "  130  interrupted (SIGINT, Ctrl-C), at the prompt too\n"
    "  143  terminated (SIGTERM)\n",
    {"-y", "--yes", "--drop-partial", "--drop-extra", "--delete-temporaries",
     "--dry-run", "--quiet"}};

namespace {

// File numbers, as the conversion has always used them.
constexpr int kOldReview = 1;
constexpr int kNewReview = 2;
constexpr int kOldIndex = 3;
constexpr int kNewIndex = 4;

constexpr int kWorkBlock = 1;
constexpr int kFailureScreenBlock = 1000;
constexpr int kFailureKeyBlock = 1010;

constexpr int kProgressRow = 10;
constexpr int kProgressColumn = 38;
// A slow terminal must not set the pace of the conversion.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
constexpr int kRecordsPerClockCheck = 64;

// The record number overwriting itself on the working screen.  Written only
// to a terminal, at most once per interval, and always for the last record so
// that the number left on the screen is the count converted.
class Progress {
 public:
  Progress(Console& console, std::int64_t last)
      : console_(console), last_(last), shown_(console.is_terminal()) {}

  void show(std::int64_t record) {
    if (!shown_) return;
    // Read for every record, the clock alone took a percent of the
    // conversion's time.
    if (record != last_ && any_shown_ && record % kRecordsPerClockCheck != 0)
      return;
    auto now = std::chrono::steady_clock::now();
    if (record != last_ && any_shown_ && now - shown_at_ < kProgressInterval)
      return;
    console_.locate(kProgressRow, kProgressColumn);
    console_.print_line(number_text(record) + " ");
    shown_at_ = now;
    any_shown_ = true;
  }

 private:
  Console& console_;
  std::int64_t last_;
  bool shown_;
  bool any_shown_ = false;
  std::chrono::steady_clock::time_point shown_at_;
};

// Copies each old field into the new field of the same number, as
// store_field stores it: the widened fields get the old byte and a space.
// A field of the same width in both layouts takes its bytes unchanged, which
// is all store_field does with it, so a run of such fields (laid end to end
// in both records) is copied in one piece; call by call, the fields cost the
// conversion a tenth of its time.
class FieldCopy {
 public:
  FieldCopy(const std::vector<FieldView>& from,
            const std::vector<FieldView>& to) {
    for (std::size_t f = 0; f < from.size(); ++f) {
      bool same_width = from[f].width() == to[f].width();
      if (same_width && !steps_.empty() && steps_.back().same_width) {
        steps_.back().bytes += from[f].bytes().size();
      } else {
        steps_.push_back({from[f], to[f], same_width, from[f].bytes().size()});
      }
    }
  }

  void operator()() const {
    for (const Step& step : steps_) {
      if (step.same_width)
        std::memcpy(step.to.bytes().data(), step.from.bytes().data(),
                    step.bytes);
      else
        store_field(step.to, step.from.text());
    }
  }

 private:
  struct Step {
    FieldView from, to;
    bool same_width;
    std::size_t bytes;  // of the run of same-width fields
  };
  std::vector<Step> steps_;
};

class Fix {
 public:
  Fix(Runtime& rt, const FixOptions& options, FixOutcome& outcome)
      : rt_(rt),
        options_(options),
        outcome_(outcome),
        replacement_(rt.fs, kFixProgram.name) {}

  int run() {
    try {
      try {
        return steps();
      } catch (const std::bad_alloc&) {
        throw Failure(kOutOfMemory, "out of memory");
      }
    } catch (const Refusal& refusal) {
      // Nothing was changed: before anything was written, or at the commit,
      // which removed the temporaries.
      remove_temporaries();
      refusals_.push_back(refusal.message());
      outcome_.action = FixOutcome::Action::kRefused;
      outcome_.refusals = refusals_;
      for (const std::string& why : refusals_)
        rt_.errors << kFixProgram.name << ": " << why << "\n";
      return kExitFailed;
    } catch (const Failure& failure) {
      outcome_.action = FixOutcome::Action::kFailed;
      return failure_path(failure);
    }
  }

 private:
  int steps() {
    // Block 0, the unnumbered start: the failure path is in place (run()).
    introduction_screen();

    blocks_.enter(kWorkBlock);
    if (!confirmed()) {
      outcome_.action = FixOutcome::Action::kRefusedAtPrompt;
      say_what_was_done();
      return kExitRefused;
    }
    // One run at a time, and none while zt-sort is at work: refused at
    // once, without waiting for the other.  Taken after the key, as nothing
    // in the directory is changed before it.  Where no lock can be had,
    // the run goes on to find out whether it must write; whatever writes
    // requires it then.
    take_directory_lock(rt_.fs);
    finish_earlier_replacement();
    refuse_temporaries_not_ours();
    if (judge_data() == Judged::kNothing) {
      outcome_.action = FixOutcome::Action::kNothing;
      say_what_was_done();
      return kExitDone;
    }
    open_data_files();
    working_screen();
    convert();
    replace_data_files();
    outcome_.action = FixOutcome::Action::kConverted;
    delete_own_file();
    // The working screen stays, with the last record number on it; what
    // was done is said below it.
    for (const std::string& warning : outcome_.short_files)
      rt_.errors << kFixProgram.name << ": " << warning << "\n";
    say_what_was_done();
    return kExitDone;
  }

  void say_what_was_done() {
    if (!options_.quiet)
      rt_.errors << kFixProgram.name << ": " << summary(outcome_) << "\n";
  }

  // A check whose refusal is noted, so that the checks after it are made
  // too; what is refused so far stops the run at stop_if_refused(): all
  // that could be seen up to this step is said, one line each.
  template <typename Check>
  void collect(Check check) {
    collect_refusal(refusals_, check);
  }
  void stop_if_refused() { zt::stop_if_refused(refusals_); }

  void introduction_screen() {
    Console& c = rt_.console;
    c.clear_screen();
    c.locate(8, 31);
    c.print_line("Vendrake Fix");
    c.locate(10, 16);
    c.print_line("This will converet 3.00 and under data to 4.00");
    c.locate(12, 16);
    c.print_line("This program need be run only one time, self deleting");
    // Answered beforehand (--yes), the question is put only to a
    // terminal, where the screen stays as it always was.
    if (options_.assume_yes && !c.is_terminal()) return;
    c.locate(14, 16);
    c.print_line("Press <Y>es to continue or <ANY OTHER> key to abort");
  }

  // A replacement that an earlier run of either program committed but could
  // not finish (a crash, a failing rename) is finished before the layout is
  // judged: until then the files do not belong together.  It comes after
  // the key, so that a user who answers no has every file left untouched.
  void finish_earlier_replacement() {
    Recovery done = recover(rt_.fs, kFixProgram.name);
    outcome_.recovered = done.action != RecoveryPlan::Action::kNothing;
    std::string note = recovery_note(done);
    if (!note.empty()) rt_.errors << kFixProgram.name << ": " << note << "\n";
    for (const std::string& more : done.notes)
      rt_.errors << kFixProgram.name << ": " << more << "\n";
  }

  // With no journal, a temporary of our names is not ours: after a DOS
  // program cut short it may be the only copy of a data file.
  void refuse_temporaries_not_ours() {
    // Deleting them, at the user's word, is a change like any other.
    if (options_.delete_temporaries &&
        !foreign_temporaries(rt_.fs, false).empty())
      require_directory_lock(rt_.fs);
    for (std::string& refusal :
         foreign_temporaries(rt_.fs, options_.delete_temporaries))
      refusals_.push_back(std::move(refusal));
  }

  bool confirmed() {
    if (options_.assume_yes) return true;
    std::string key = rt_.keyboard.wait_key();
    return key == "y" || key == "Y";
  }

  // A second conversion would read 4.00 records as 3.00 records and shift
  // every field, and cutting off a partial record would lose its bytes, so
  // only data plainly in the 3.00 layout is converted.  A directory that
  // holds no database is most likely the wrong one; a missing or empty
  // review file leaves nothing to convert: none of them is touched, nor the
  // program file.
  enum class Judged { kConvert, kNothing };
  Judged judge_data() {
    if (holds_no_database(rt_.fs)) {
      refusals_.push_back(no_database_refusal("nothing converted"));
      stop_if_refused();
    }
    // The files are replaced by rename: through a link, or under one name of
    // several, the real file would stay as it was.
    for (std::string_view name : {kReviewFile, kIndexFile}) {
      if (std::optional<std::string> why = linked_data_file(rt_.fs, name))
        refusals_.push_back(*why);
    }
    stop_if_refused();
    std::optional<std::string> review = find_entry(rt_.fs, kReviewFile);
    if (!review) {
      outcome_.review_missing = true;
      return Judged::kNothing;
    }
    std::optional<FileInfo> info = rt_.fs.stat(*review);
    // Not a file to judge (a directory, a device): opening it for the
    // conversion fails and says why, as any unusable data file does.
    if (!info || !info->regular) return Judged::kConvert;
    const std::string index =
        find_entry(rt_.fs, kIndexFile).value_or(std::string(kIndexFile));
    std::uint64_t review_bytes = info->size;
    if (review_bytes == 0) return Judged::kNothing;
    const std::uint64_t index_bytes = file_length(rt_.fs, index);
    LayoutCheck layout = check_old_layout(review_bytes, index_bytes);
    if (!layout.works() &&
        !(options_.drop_partial && layout.works_dropping_partial())) {
      std::string why = layout_refusal(layout, *review, index);
      if (layout.verdict == LayoutCheck::Verdict::kOtherReview &&
          find_entry(rt_.fs, kDosIndexTemp)) {
        why += "; " + std::string(kDosIndexTemp) +
               " may hold the index converted by an earlier run";
      }
      refusals_.push_back(why);
      // Past a partial record the whole ones still count, and what lies
      // past them in the index can be told as well; in another layout
      // nothing more can.
      if (layout.verdict != LayoutCheck::Verdict::kPartialRecord)
        stop_if_refused();
    } else {
      outcome_.dropped_bytes = layout.partial_bytes;
    }
    // An index longer than the reviews' records: its records past the last
    // review would be dropped, and a 4.00 index read as a 3.00 one would
    // shift every record.
    if (std::optional<ExtraRecords> extra =
            extra_records(false, layout.records, index_bytes, std::nullopt)) {
      if (extra->current_index || !options_.drop_extra) {
        refusals_.push_back(extra_records_refusal(
            *extra, index, *review, layout.records, false, "--drop-extra"));
      } else {
        outcome_.dropped_index_records =
            (index_bytes - layout.records * kOldIndexLength + kOldIndexLength -
             1) /
            kOldIndexLength;
      }
    }
    stop_if_refused();
    // Past its end the index reads as NUL bytes, which the conversion
    // writes in its place: the user is told once the files are converted.
    if (std::optional<std::string> warning = short_file_warning(
            index, kOldIndexLength, index_bytes, layout.records))
      outcome_.short_files.push_back(*warning);
    return Judged::kConvert;
  }

  // The two data files, only read (they are replaced, never written), and
  // held against other programs from here on.  One that another program has
  // open, or that is write-protected, is not replaced.
  void open_data_files() {
    RecordFiles& files = rt_.files;
    // A missing index is created only once the files there are found fit
    // to be replaced.
    const bool index_there = find_entry(rt_.fs, kIndexFile).has_value();
    files.open_data_file(kOldReview, kReviewFile, kOldReviewLength);
    if (index_there)
      files.open_data_file(kOldIndex, kIndexFile, kOldIndexLength);
    std::vector<std::string> replaced;
    for (int number : {kOldReview, kOldIndex}) {
      if (files.is_open(number)) {
        collect([&] {
          refuse_if_write_protected(rt_.fs, files.name(number), false);
        });
      }
      replaced.push_back(files.is_open(number) ? files.name(number)
                                               : std::string(kIndexFile));
    }
    // What the system would not let a rename replace, a missing index's
    // creation included.
    collect([&] {
      refuse_what_stops_replacing(rt_.fs, replaced, "nothing converted");
    });
    for (int number : {kOldReview, kOldIndex}) {
      if (!files.is_open(number)) continue;
      // Asked through the handle alone: the conversion reads the files from
      // start to end, which tells what they hold on its way (convert).
      collect([&] {
        refuse_if_held(rt_.fs, files.handle(number), files.name(number));
      });
    }
    stop_if_refused();
    if (!index_there) {
      // Making it is a change: never without the lock.
      require_directory_lock(rt_.fs);
      files.open_data_file(kOldIndex, kIndexFile, kOldIndexLength);
    }
  }

  void working_screen() {
    rt_.console.clear_screen();
    rt_.console.locate(8, 30);
    rt_.console.print_line("Working, please wait");
  }

  void convert() {
    RecordFiles& files = rt_.files;
    std::vector<FieldView> old_review =
        files.define_fields(kOldReview, kOldReviewWidths);
    std::uint64_t count = files.file_length(kOldReview) / kOldReviewLength;
    if (count > kMaxRecordCount) {
      throw Failure(kOverflow, files.name(kOldReview) + " holds " +
                                   std::to_string(count) +
                                   " records, more than " +
                                   std::to_string(kMaxRecordCount));
    }

    replacement_.begin();
    files.create_record_file(kNewReview, kReviewTemp, kReviewLength);
    replacement_.add(kReviewTemp, kReviewFile);
    std::vector<FieldView> new_review =
        files.define_fields(kNewReview, kReviewWidths);
    std::vector<FieldView> old_index =
        files.define_fields(kOldIndex, kOldIndexWidths);
    files.create_record_file(kNewIndex, kIndexTemp, kIndexLength);
    replacement_.add(kIndexTemp, kIndexFile);
    std::vector<FieldView> new_index =
        files.define_fields(kNewIndex, kIndexWidths);
    // Both are written from start to end; a failed write still shows when
    // they are handed over, in this same block.
    files.set_write_behind(kNewReview);
    files.set_write_behind(kNewIndex);

    const FieldCopy copy_review(old_review, new_review);
    const FieldCopy copy_index(old_index, new_index);
    // The look before the prompt goes through every step but the records.
    if (options_.look_only) count = 0;
    const auto last = static_cast<std::int64_t>(count);
    outcome_.records = count;
    Progress progress(rt_.console, last);
    for (std::int64_t i = 1; i <= last; ++i) {
      progress.show(i);
      files.get_record(kOldReview, i);
      copy_review();
      files.put_record(kNewReview, i);
      // The index is read at the review's record numbers, whatever its own
      // length.
      files.get_record(kOldIndex, i);
      copy_index();
      files.put_record(kNewIndex, i);
    }
    replacement_.adopt(kReviewTemp, files.release(kNewReview));
    replacement_.adopt(kIndexTemp, files.release(kNewIndex));
    if (options_.look_only) return;
    // Read from start to end: what they held costs nothing more to know.
    replacement_.watch(files.snapshot(kOldReview));
    replacement_.watch(files.snapshot(kOldIndex));
  }

  // Both data files replaced as one step that neither a failure nor a crash
  // can cut in half (replacement.h).
  void replace_data_files() {
    for (const std::string& note : replacement_.commit())
      rt_.errors << kFixProgram.name << ": " << note << "\n";
    rt_.files.close_all();
  }

  // Before the commit point this run's temporaries are of no use and hold
  // disk space (a full disk is the usual failure); after it they and the
  // journal are what the next run needs.  Returns what could not be
  // deleted.
  std::optional<std::string> remove_temporaries() {
    try {
      rt_.files.close_all();
    } catch (const Failure&) {
      // Already failing; the files are closed all the same.
    }
    try {
      replacement_.abandon();
    } catch (const Failure& second) {
      return second.detail();
    }
    return std::nullopt;
  }

  void delete_own_file() {
    if (options_.own_file.empty() || options_.look_only) return;
    // The program file under its exact name: matching by case or pattern
    // could take another file, or fail on a look-alike after the data has
    // been converted.
    if (!rt_.fs.stat(options_.own_file)) return;
    rt_.fs.remove(options_.own_file);
    outcome_.deleted_itself = true;
    outcome_.own_file = options_.own_file;
  }

  int failure_path(const Failure& failure) {
    int block = blocks_.current();
    // Removed before the failure screen waits for its key, and the lock let
    // go: this run has finished with the directory, and the others need
    // not wait for the key with it.
    const std::optional<std::string> not_deleted = remove_temporaries();
    rt_.fs.unlock_directory();
    const Replacement::Stage stage = replacement_.stage();
    std::string after;  // what standard error adds to the failure
    if (not_deleted) after += "; not deleted: " + *not_deleted;
    if (stage == Replacement::Stage::kCommitted) {
      after += "; the converted files are complete, and the next run of " +
               std::string(kFixProgram.name) +
               " finishes putting them in place";
    } else if (stage == Replacement::Stage::kDone) {
      after +=
          "; the replacement it cut short was finished, the data is "
          "converted";
    }
    try {
      blocks_.enter(kFailureScreenBlock);
      Console& c = rt_.console;
      c.clear_screen();
      c.print_line("");
      c.sound(100, 5);
      c.sound(50, 10);
      c.print_line("Error" + number_text(failure.code()) +
                   " has occured in line" + number_text(block) + " ");
      // Answered beforehand (--yes), the run waits for no key at all.
      const bool wait = !options_.assume_yes;
      if (wait) {
        c.print_line("");
        c.print_line("Press any key to exit program");
      }
      if (stage == Replacement::Stage::kCommitted) {
        c.print_line("");
        c.print_line("The next run will finish replacing the data files");
      }

      blocks_.enter(kFailureKeyBlock);
      if (wait) rt_.keyboard.wait_key();  // the end of input counts as one
      // What the screen cannot say: the operation, the file and the reason.
      rt_.errors << kFixProgram.name << ": Error " << failure.code()
                 << " in line " << block << ": " << failure.detail() << after
                 << "\n";
    } catch (const Failure& second) {
      rt_.errors << kFixProgram.name << ": Error " << failure.code()
                 << " in line " << block << ": " << failure.detail()
                 << "; then Error " << second.code() << " in line "
                 << blocks_.current() << ": " << second.detail() << after
                 << "\n";
    }
    try {
      rt_.files.close_all();
    } catch (const Failure&) {
      // Already failing; the files are closed all the same.
    }
    return kExitFailed;
  }

  Runtime& rt_;
  const FixOptions& options_;
  FixOutcome& outcome_;
  Blocks blocks_;
  Replacement replacement_;
  // What the run refuses, one line each, until it stops (stop_if_refused).
  std::vector<std::string> refusals_;
};

}  // namespace

int run_fix(Runtime& rt, const FixOptions& options, FixOutcome* outcome) {
  FixOutcome unused;
  FixOutcome& done = outcome != nullptr ? *outcome : unused;
  if (options.look_first) {
    // What can be decided without the key is decided before it is asked
    // for, by the run itself over a view that only reads: no lock is
    // taken, no replacement an earlier run cut short is finished, nothing
    // is written.  Its failures are the conversion's own, shown after the
    // key as they always were.
    FixOptions look = options;
    look.look_first = false;
    look.look_only = true;
    look.assume_yes = true;
    look.quiet = true;
    FixOutcome seen;
    DryRun looked;
    try {
      looked = run_dry(
          rt.fs, [&](Runtime& dry) { return Fix(dry, look, seen).run(); });
    } catch (const Failure&) {
      // The directory failed the look itself (telling what the run would
      // change): the run after the key meets it in its own place.
      return Fix(rt, options, done).run();
    }
    // What the run would change before it refused or found nothing to do
    // (a replacement cut short finished, temporaries deleted knowingly)
    // waits for the key, and what the data then holds is said after it.
    if (seen.recovered || !looked.changes.empty())
      return Fix(rt, options, done).run();
    if (seen.action == FixOutcome::Action::kRefused) {
      done = seen;
      for (const std::string& why : seen.refusals)
        rt.errors << kFixProgram.name << ": " << why << "\n";
      return kExitFailed;
    }
    // Nor is there anything to ask about with no review to convert.
    if (seen.action == FixOutcome::Action::kNothing) {
      done = seen;
      if (!options.quiet)
        rt.errors << kFixProgram.name << ": " << summary(done) << "\n";
      return kExitDone;
    }
  }
  return Fix(rt, options, done).run();
}

FixDryRun dry_run_fix(FileSystem& directory, const FixOptions& options) {
  FixOptions dry_options = options;
  dry_options.assume_yes = true;
  dry_options.look_first = false;
  dry_options.quiet = true;
  FixDryRun dry;
  dry.run = run_dry(directory, [&](Runtime& rt) {
    return run_fix(rt, dry_options, &dry.outcome);
  });
  return dry;
}

std::string summary(const FixOutcome& o) {
  auto count_of = [](std::uint64_t n, std::string_view one,
                     std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
  };
  switch (o.action) {
    case FixOutcome::Action::kConverted: {
      std::string text = count_of(o.records, "review", "reviews") +
                         " converted to the 4.00 layout";
      if (o.dropped_bytes != 0) {
        text += ", a partial record of " +
                count_of(o.dropped_bytes, "byte", "bytes") + " dropped";
      }
      if (o.dropped_index_records != 0) {
        text += ", " + count_of(o.dropped_index_records, "record", "records") +
                " of " + std::string(kIndexFile) +
                " past the last review dropped";
      }
      if (o.deleted_itself)
        text += "; " + o.own_file + " deleted, as it is run only once";
      return text;
    }
    case FixOutcome::Action::kNothing:
      return o.review_missing
                 ? "no " + std::string(kReviewFile) +
                       " here; nothing to convert"
                 : std::string(kReviewFile) + " is empty; nothing to convert";
    case FixOutcome::Action::kRefusedAtPrompt:
      return "the prompt was not answered Y; nothing converted";
    case FixOutcome::Action::kRefused:
    case FixOutcome::Action::kFailed:
      break;
  }
  return {};
}

std::string reason(const FixDryRun& dry) {
  switch (dry.outcome.action) {
    case FixOutcome::Action::kConverted:
      return {};
    case FixOutcome::Action::kRefusedAtPrompt:
      return "the prompt was not answered Y";
    case FixOutcome::Action::kNothing:
      return summary(dry.outcome);
    case FixOutcome::Action::kRefused:
    case FixOutcome::Action::kFailed:
      return dry.run.said(kFixProgram.name);
  }
  return {};
}

std::string describe(const FixDryRun& dry) {
  const FixOutcome& o = dry.outcome;
  switch (o.action) {
    case FixOutcome::Action::kConverted:
      return "would convert " + std::to_string(o.records) +
             (o.records == 1 ? " review" : " reviews") + " to the 4.00 layout";
    case FixOutcome::Action::kNothing:
      return "nothing to do: " + reason(dry);
    case FixOutcome::Action::kRefusedAtPrompt:
      return "would stop at the prompt";
    case FixOutcome::Action::kRefused:
      // More than one: each on a line of its own (print_details).
      return o.refusals.size() > 1
                 ? "would refuse, on " + std::to_string(o.refusals.size()) +
                       " counts:"
                 : "would refuse: " + reason(dry);
    case FixOutcome::Action::kFailed:
      return "would fail: " + reason(dry);
  }
  return {};
}

void print_details(const FixDryRun& dry, std::ostream& out,
                   std::string_view indent) {
  if (dry.outcome.refusals.size() > 1) {
    for (const std::string& refusal : dry.outcome.refusals)
      out << indent << refusal << "\n";
  }
  if (dry.outcome.action == FixOutcome::Action::kConverted) {
    for (const std::string& warning : dry.outcome.short_files)
      out << indent << warning << "\n";
  }
  print_changes(dry.run.changes, out, indent);
}

void print_dry_run(const FixDryRun& dry, std::ostream& out) {
  out << kFixProgram.name << " " << describe(dry) << "\n";
  print_details(dry, out, "  ");
  out << "exit status " << dry.run.status << "\n";
}

}  // namespace zt
