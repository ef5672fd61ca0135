#include "sort/sort_program.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/records.h"

namespace zt {

const ProgramInfo kSortProgram{
    "zt-sort",
    "[DIR]",
    "Put the reviews of the database in DIR (default: the current\n"
    "directory) in title order.\n"
    "\n"
    "REVIEW.ZTF, INDEX.ZTF and TITLE.ZTF are written anew in ascending\n"
    "order of their title keys (compared byte by byte; equal keys keep\n"
    "their order), reviews whose title is blank are dropped, and the record\n"
    "numbers in the first ten entries of LATEST.ZTF follow their reviews.\n"
    "When the files are already in order and hold no blank title, nothing\n"
    "is written.  File names are matched without regard to case.  Data not\n"
    "plainly in the 4.00 layout (3.00 data, which zt-fix converts, a 3.00\n"
    "index, a partial record at the end of REVIEW.ZTF, records of INDEX.ZTF\n"
    "or TITLE.ZTF past the last review) is refused untouched, and so are a\n"
    "data file another program has open or changes meanwhile, a\n"
    "write-protected one, a REVIEW.TMP, INDEX.TMP, TITLE.TMP or LATEST.TMP\n"
    "that a DOS program cut short left, and a journal (ZT-REPL.JNL) made by\n"
    "a user who could not have made its changes by hand: close the\n"
    "database application first.  What can be seen at once is refused at\n"
    "once, one line each.  A directory that holds none of REVIEW.ZTF,\n"
    "INDEX.ZTF, TITLE.ZTF and LATEST.ZTF is refused as no database.  When\n"
    "INDEX.ZTF or TITLE.ZTF holds fewer records than REVIEW.ZTF, the\n"
    "missing records are written as NUL bytes, and a warning says so.  A\n"
    "failure is recorded in ZT-SORT.ERR and reported on standard error; a\n"
    "failure before the sorted files are complete leaves the data files as\n"
    "they were.  At the end, one line on standard error says what was done.\n"
    "\n"
    "      --drop-partial  drop a partial record at the end of REVIEW.ZTF\n"
    "                      instead of refusing the data\n"
    "      --drop-extra    drop the records of INDEX.ZTF and TITLE.ZTF past\n"
    "                      the last review instead of refusing the data\n"
    "      --delete-temporaries\n"
    "                      delete REVIEW.TMP, INDEX.TMP, TITLE.TMP and\n"
    "                      LATEST.TMP left by a DOS program that did not\n"
    "                      finish instead of refusing to touch them (the\n"
    "                      ZT*.TMP files that a run of zt-sort or zt-fix\n"
    "                      cut short left go without asking)\n"
    "      --dry-run       change nothing: say what a run would do, which\n"
    "                      files it would write or delete, and exit with its\n"
    "                      status\n"
    "      --quiet         leave out the line that says what the run did\n"
    "      --help          display this help and exit\n"
    "      --version       output version information and exit\n"
    "      --              end of options: what follows is DIR, even if it\n"
    "                      begins with '-'\n"
    "\n"
    "Exit status:\n"
    "    0  sorted, or nothing to do\n"
    "    1  failed (see ZT-SORT.ERR), or the data was refused\n"
    "    2  bad usage, DIR cannot be used, or a file of it was given as a\n"
    "       descriptor (standard output, say)\n"
    "  130  interrupted (SIGINT, Ctrl-C)\n"
    "  143  terminated (SIGTERM)\n",
    {"--drop-partial", "--drop-extra", "--delete-temporaries", "--dry-run",
     "--quiet"}};

namespace {

// The files of this program, by the numbers it opens them under.
constexpr int kReviewTempNumber = 1;
constexpr int kIndexTempNumber = 2;
constexpr int kTitleTempNumber = 3;
constexpr int kReviewNumber = 5;
constexpr int kIndexNumber = 6;
constexpr int kTitleNumber = 7;
constexpr int kLatestNumber = 9;
constexpr int kLogNumber = 1;

// The log record: the message, then a line feed that makes the log one line
// of text.
constexpr std::array<int, 2> kLogRecordFields{
    kLogMessageWidth, kLogRecordLength - kLogMessageWidth};

constexpr int kLatestTempNumber = 4;

// An entry of the position table: a title key and its record number before
// the sort.
struct Position {
  std::array<char, kTitleLength> key;
  int source;
};

bool key_less(const Position& a, const Position& b) {
  // memcmp compares as unsigned bytes: upper case before lower case, and
  // the PC's codes above 127 after every ASCII character.
  return std::memcmp(a.key.data(), b.key.data(), kTitleLength) < 0;
}

bool is_blank(const Position& p) {
  return is_blank_title(std::string_view(p.key.data(), p.key.size()));
}

std::string log_message(int code, int block) {
  return "Error" + number_text(code) + " in line" + number_text(block);
}

class SortProgram {
 public:
  SortProgram(Runtime& rt, const SortOptions& options, SortOutcome& outcome)
      : rt_(rt),
        fs_(rt.fs),
        files_(rt.files),
        options_(options),
        outcome_(outcome),
        replacement_(rt.fs, kSortProgram.name) {}

  int run() {
    try {
      show_opening_screen();
      // One run at a time: two would delete each other's temporaries.
      // Where no lock can be had, the run goes on to find out whether it
      // must write at all; whatever writes requires it then.
      take_directory_lock(fs_);
      finish_earlier_replacement();
      refuse_temporaries_not_ours();
      Opened opened;
      {
        Blocks::Subroutine open_step(blocks_, 850);
        opened = open_data_files();
      }
      if (opened == Opened::kNoReviews) return leave_done();
      load_and_sort_keys();
      if (!rewrite_needed()) return leave_done();
      refuse_what_stops_the_rewrite();
      {
        Blocks::Subroutine latest_list(blocks_, 881);
        renumber_latest_list();
      }
      refuse_what_must_not_be_replaced();
      write_sorted_temporaries();
      outcome_.action = SortOutcome::Action::kRewrote;
      write_latest_temporary();
      replace_data_files();
      replaced_ = true;
      return leave_done();
    } catch (const Refusal& refusal) {
      refusals_.push_back(refusal.message());
      return refuse();
    } catch (const Failure& failure) {
      return fail(failure);
    }
  }

 private:
  enum class Opened { kReviews, kNoReviews };

  // Block 0.
  void show_opening_screen() {
    rt_.console.clear_screen();
    rt_.console.locate(8, 27);
    rt_.console.print_line("Vendrake Sort Program");
    rt_.console.locate(10, 28);
    rt_.console.print_line("Sorting files, please wait");
  }

  // Block 0: a replacement that an earlier run of either program committed
  // but could not finish (a crash, a failing rename) is finished before the
  // data is looked at; until it is, the files do not belong together.
  void finish_earlier_replacement() {
    Recovery done = recover(fs_, kSortProgram.name);
    outcome_.recovered = done.action != RecoveryPlan::Action::kNothing;
    std::string note = recovery_note(done);
    if (!note.empty()) rt_.errors << kSortProgram.name << ": " << note << "\n";
    for (const std::string& more : done.notes)
      rt_.errors << kSortProgram.name << ": " << more << "\n";
    recovered_ = true;
  }

  // Block 0: with no journal, a temporary of our names is not ours: after
  // a DOS program cut short it may be the only copy of a data file.
  void refuse_temporaries_not_ours() {
    // Deleting them, at the user's word, is a change like any other.
    if (options_.delete_temporaries && !foreign_temporaries(fs_, false).empty())
      require_directory_lock(fs_);
    for (std::string& refusal :
         foreign_temporaries(fs_, options_.delete_temporaries))
      refusals_.push_back(std::move(refusal));
  }

  // A check whose refusal is noted, so that the checks after it are made
  // too; what is refused so far stops the run at stop_if_refused(): all
  // that could be seen up to this step is said, one line each.
  template <typename Check>
  void collect(Check check) {
    collect_refusal(refusals_, check);
  }
  void stop_if_refused() { zt::stop_if_refused(refusals_); }

  // Block 850, run as a subroutine: open REVIEW.ZTF and count its records,
  // refuse data not plainly in the 4.00 layout, handle an empty database,
  // open the other two.  The data files are only read: they are replaced,
  // never written.
  Opened open_data_files() {
    // Most likely not the directory meant: nothing here to sort, nor to
    // delete.
    if (holds_no_database(fs_)) {
      refusals_.push_back(no_database_refusal("nothing was changed"));
      stop_if_refused();
    }
    // The files are replaced by rename: through a link, or under one name of
    // several, the real file would stay as it was.
    for (std::string_view name :
         {kReviewFile, kIndexFile, kTitleFile, kLatestFile}) {
      if (std::optional<std::string> why = linked_data_file(fs_, name))
        refusals_.push_back(*why);
    }
    stop_if_refused();
    // No review file is no review, and nothing to delete either.
    if (!find_entry(fs_, kReviewFile)) return Opened::kNoReviews;
    files_.open_data_file(kReviewNumber, kReviewFile, kReviewLength);
    review_ = files_.define_fields(kReviewNumber, kReviewWidths);
    std::uint64_t review_bytes = files_.file_length(kReviewNumber);

    // Reading 3.00 records as 4.00 ones would scramble every review, and
    // cutting off a partial record would lose its bytes, so the layout is
    // judged before anything is created or written.  INDEX.ZTF and
    // TITLE.ZTF are only looked at here: opening them would create them.
    const std::string review_name = files_.name(kReviewNumber);
    const std::string index_name =
        find_entry(fs_, kIndexFile).value_or(std::string(kIndexFile));
    const std::uint64_t index_bytes = file_length(fs_, kIndexFile);
    layout_ = check_current_layout(review_bytes, index_bytes);
    if (!layout_.works() &&
        !(options_.drop_partial && layout_.works_dropping_partial())) {
      refusals_.push_back(layout_refusal(layout_, review_name, index_name));
      // Past a partial record the whole ones still count, and what lies
      // past them in the other files can be told as well; in another
      // layout nothing more can.
      if (layout_.verdict != LayoutCheck::Verdict::kPartialRecord)
        stop_if_refused();
    } else {
      outcome_.dropped_bytes = layout_.partial_bytes;
    }

    if (review_bytes / kReviewLength > kMaxRecordCount) {
      throw Failure(kOverflow,
                    review_name + " holds " +
                        std::to_string(review_bytes / kReviewLength) +
                        " records, more than can be counted");
    }
    count_ = static_cast<int>(review_bytes / kReviewLength);
    outcome_.reviews = count_;

    if (count_ == 0) {
      stop_if_refused();
      // Only a file that opening created or found empty goes: a file shorter
      // than one record still holds someone's bytes, unless the user asked
      // for them to be dropped.
      if (review_bytes != 0 && !options_.drop_partial)
        return Opened::kNoReviews;
      refuse_if_held(kReviewNumber);
      refuse_if_write_protected(review_name);
      refuse_what_stops_replacing(fs_, std::array{review_name});
      require_directory_lock(fs_);
      files_.close_all();
      delete_files(fs_, kReviewFile);
      outcome_.deleted_review = true;
      return Opened::kNoReviews;
    }

    // Records past the last review belong to none: a review file cut short
    // leaves them, and the sort would drop them without a word.
    const std::uint64_t title_bytes = file_length(fs_, kTitleFile);
    if (!options_.drop_extra) {
      for (const ExtraRecords& extra :
           every_extra_records(true, count_, index_bytes, title_bytes)) {
        const std::string name =
            find_entry(fs_, extra.file).value_or(std::string(extra.file));
        refusals_.push_back(extra_records_refusal(
            extra, name, review_name, count_, true, "--drop-extra"));
      }
    }
    // Past its end a parallel file reads as NUL bytes, which the rewrite
    // writes in its place: the user is told once the files are written.
    for (auto [file, length, bytes] :
         {std::tuple{kIndexFile, kIndexLength, index_bytes},
          std::tuple{kTitleFile, kTitleLength, title_bytes}}) {
      const std::string name =
          find_entry(fs_, file).value_or(std::string(file));
      if (std::optional<std::string> warning =
              short_file_warning(name, length, bytes, count_))
        outcome_.short_files.push_back(*warning);
    }
    if (options_.drop_extra) {
      // Whole or partial, every record past the last review.
      auto beyond = [&](std::uint64_t bytes, int length) -> std::uint64_t {
        const std::uint64_t kept = static_cast<std::uint64_t>(count_) * length;
        return bytes > kept ? (bytes - kept + length - 1) / length : 0;
      };
      outcome_.dropped_index_records = beyond(index_bytes, kIndexLength);
      outcome_.dropped_title_records =
          beyond(file_length(fs_, kTitleFile), kTitleLength);
    }

    // Another program's hold on a data file is looked at before anything
    // is written, a missing data file created included: the files there
    // are opened first, and held against other programs from then on.
    for (int number : {kIndexNumber, kTitleNumber}) {
      if (find_entry(fs_, data_file_name(number))) open_data_file(number);
    }
    for (int number : {kReviewNumber, kIndexNumber, kTitleNumber}) {
      if (files_.is_open(number)) collect([&] { refuse_if_held(number); });
    }
    // A missing one is created: where nothing can be, that is refused too.
    std::vector<std::string> missing;
    for (int number : {kIndexNumber, kTitleNumber}) {
      if (!files_.is_open(number)) missing.emplace_back(data_file_name(number));
    }
    collect([&] { refuse_what_stops_replacing(fs_, missing); });
    stop_if_refused();
    // Making one is a change: never without the lock.
    if (!missing.empty()) require_directory_lock(fs_);
    for (int number : {kIndexNumber, kTitleNumber}) {
      if (!files_.is_open(number)) open_data_file(number);
    }
    return Opened::kReviews;
  }

  static std::string_view data_file_name(int number) {
    switch (number) {
      case kReviewNumber:
        return kReviewFile;
      case kIndexNumber:
        return kIndexFile;
      case kTitleNumber:
        return kTitleFile;
      default:
        return kLatestFile;
    }
  }

  // A data file of its number and record layout, read only (a missing one
  // created empty, as opening one always did).
  void open_data_file(int number) {
    switch (number) {
      case kIndexNumber:
        files_.open_data_file(number, kIndexFile, kIndexLength);
        index_ = files_.define_fields(number, kIndexWidths);
        break;
      case kTitleNumber:
        files_.open_data_file(number, kTitleFile, kTitleLength);
        title_ = files_.define_fields(number, kTitleWidths);
        break;
      default:
        files_.open_data_file(number, kLatestFile, kLatestLength);
        latest_ = files_.define_fields(number, kLatestWidths);
        break;
    }
  }

  // A data file another program has open is not replaced: what that
  // program writes afterwards would go to the replaced file.
  void refuse_if_held(int number) {
    zt::refuse_if_held(fs_, files_.handle(number), files_.name(number));
  }

  void refuse_if_write_protected(const std::string& name) {
    zt::refuse_if_write_protected(fs_, name, true);
  }

  // What the program will not work on, before anything is created or
  // written; or, after its commit found a data file changed or opened
  // elsewhere, with its temporaries removed.
  int refuse() {
    try {
      replacement_.abandon();
    } catch (const Failure&) {
      // Left beside the journal that marks it as ours.
    }
    leave_anyway();
    outcome_.action = SortOutcome::Action::kRefused;
    outcome_.refusals = refusals_;
    for (const std::string& why : refusals_)
      rt_.errors << kSortProgram.name << ": " << why << "\n";
    return kExitFailed;
  }

  // Block 860: the title keys into the position table, sorted.  The table
  // ends up exactly as a bubble sort leaves it (equal keys keep the order of
  // their record numbers), and `swapped_` tells whether that sort would have
  // exchanged anything, without its N * N comparisons.  Nothing is left that
  // could fail in the sort's pass loop, block 870.
  void load_and_sort_keys() {
    blocks_.enter(860);
    if (count_ > kMaxReviews) {
      throw Failure(kSubscriptOutOfRange,
                    files_.name(kReviewNumber) + " holds " +
                        std::to_string(count_) + " reviews, more than the " +
                        std::to_string(kMaxReviews) + " that can be sorted");
    }
    table_.resize(count_);
    for (int i = 1; i <= count_; ++i) {
      files_.get_record(kTitleNumber, i);
      Position& p = table_[i - 1];
      std::memcpy(p.key.data(), title_[0].bytes().data(), kTitleLength);
      p.source = i;
    }
    swapped_ = !std::is_sorted(table_.begin(), table_.end(), key_less);
    if (swapped_) std::stable_sort(table_.begin(), table_.end(), key_less);
  }

  // Block 875.
  bool rewrite_needed() {
    blocks_.enter(875);
    outcome_.out_of_order = swapped_;
    outcome_.blank_titles =
        static_cast<int>(std::count_if(table_.begin(), table_.end(), is_blank));
    // Record number in the rewritten files, by record number before; 0 for a
    // review left out.
    new_number_.assign(count_ + 1, 0);
    int k = 0;
    for (const Position& p : table_) {
      if (!is_blank(p)) new_number_[p.source] = ++k;
    }
    outcome_.kept = k;
    // Dropping what the user asked to drop takes a rewrite too.
    return swapped_ || outcome_.blank_titles != 0 ||
           outcome_.dropped_bytes != 0 || outcome_.dropped_index_records != 0 ||
           outcome_.dropped_title_records != 0;
  }

  // Block 881, run as a subroutine before the rewrite: each of the first ten
  // latest entries that points at a review kept is to get that review's
  // record number in the rewritten files; an entry pointing at a dropped
  // review or at none stays as it is.  Worked out first, so that whether
  // LATEST.ZTF is replaced too is known before anything is written.
  void renumber_latest_list() {
    // The rewrite writes from here on, a missing list made first: never
    // without the lock.
    require_directory_lock(fs_);
    // A missing list is created empty, and stays empty; one that is there
    // may be held by another program.
    open_data_file(kLatestNumber);
    refuse_if_held(kLatestNumber);
    const std::uint64_t length = files_.file_length(kLatestNumber);
    latest_whole_ = static_cast<std::int64_t>(length / kLatestLength);
    latest_partial_ = length % kLatestLength;
    renumbered_.assign(kLatestEntries, {});
    for (int e = 1; e <= kLatestEntries && e <= latest_whole_; ++e) {
      files_.get_record(kLatestNumber, e);
      long long old_number = text_number(latest_[1].text());
      if (old_number < 1 || old_number > count_) continue;
      int new_number = new_number_[old_number];
      if (new_number == 0) continue;
      std::string before(latest_[1].text());
      store_field_reversed(latest_[1], number_text(new_number));
      if (latest_[1].text() == before) continue;
      renumbered_[e - 1] = latest_[1].text();
      latest_changed_ = true;
      outcome_.renumbered.push_back({e, old_number, new_number});
    }
  }

  // Block 875: what will be replaced is looked at before anything is
  // written, a missing latest list created included.  A write-protected
  // data file is not replaced (DOS refused to write one), nor one the
  // system would not let a rename replace; one another program holds was
  // refused as it was opened.
  void refuse_what_stops_the_rewrite() {
    std::vector<std::string> replaced;
    for (int number : {kReviewNumber, kIndexNumber, kTitleNumber}) {
      collect([&] { refuse_if_write_protected(files_.name(number)); });
      replaced.push_back(files_.name(number));
    }
    collect([&] { refuse_what_stops_replacing(fs_, replaced); });
    stop_if_refused();
  }

  // Block 875 again, once the latest list is known to be replaced or not.
  void refuse_what_must_not_be_replaced() {
    blocks_.enter(875);
    if (latest_changed_) {
      const std::string latest = files_.name(kLatestNumber);
      refuse_if_write_protected(latest);
      refuse_what_stops_replacing(fs_, std::array{latest});
    }
    // What the rewrite relies on, before it reads the reviews or the index:
    // at the commit it must be what the files still hold.  The keys and the
    // latest entries were read from the start of their files, which tells
    // what those hold on the way; the reviews and the index are read whole
    // only now that a rewrite is needed, so that a run that finds the keys
    // in order reads nothing else.
    for (int number :
         {kReviewNumber, kIndexNumber, kTitleNumber, kLatestNumber})
      replacement_.watch(files_.snapshot(number));
  }

  // A temporary of ours, new, to replace `target`.
  void create_temporary(int number, std::string_view temp,
                        std::string_view target, int record_length) {
    files_.create_record_file(number, temp, record_length);
    replacement_.add(temp, target);
    // One system call per record made the rewrite several times slower than
    // copying the files; the writes go out in large pieces instead.
    files_.set_write_behind(number);
  }

  // Block 880: ZTREVIEW.TMP, ZTINDEX.TMP and ZTTITLE.TMP written in table
  // order, blank titles left out.  Record K of each is the K-th review kept.
  void write_sorted_temporaries() {
    blocks_.enter(880);
    replacement_.begin();
    create_temporary(kReviewTempNumber, kReviewTemp, kReviewFile,
                     kReviewLength);
    create_temporary(kIndexTempNumber, kIndexTemp, kIndexFile, kIndexLength);
    create_temporary(kTitleTempNumber, kTitleTemp, kTitleFile, kTitleLength);

    std::int64_t k = 0;
    for (const Position& p : table_) {
      files_.get_record(kTitleNumber, p.source);
      if (is_blank_title(title_[0].text())) continue;
      ++k;
      copy_title(k);
      files_.get_record(kReviewNumber, p.source);
      copy_review(k);
      files_.get_record(kIndexNumber, p.source);
      copy_index(k);
    }
    // What write-behind still holds goes out from the block that writes
    // those records, so that a failed write is logged with that block, as
    // it would be had each record been written at once.
    {
      Blocks::Subroutine block(blocks_, 980);
      replacement_.adopt(kTitleTemp, files_.release(kTitleTempNumber));
    }
    {
      Blocks::Subroutine block(blocks_, 900);
      replacement_.adopt(kReviewTemp, files_.release(kReviewTempNumber));
    }
    {
      Blocks::Subroutine block(blocks_, 940);
      replacement_.adopt(kIndexTemp, files_.release(kIndexTempNumber));
    }
  }

  // Block 980, from the rewrite loop.
  void copy_title(std::int64_t k) {
    Blocks::Subroutine block(blocks_, 980);
    files_.copy_record(kTitleNumber, kTitleTempNumber);
    files_.put_record(kTitleTempNumber, k);
  }

  // Block 900, from the rewrite loop.
  void copy_review(std::int64_t k) {
    Blocks::Subroutine block(blocks_, 900);
    files_.copy_record(kReviewNumber, kReviewTempNumber);
    files_.put_record(kReviewTempNumber, k);
  }

  // Block 940, from the rewrite loop.
  void copy_index(std::int64_t k) {
    Blocks::Subroutine block(blocks_, 940);
    files_.copy_record(kIndexNumber, kIndexTempNumber);
    files_.put_record(kIndexTempNumber, k);
  }

  // Blocks 881 and 884: when any latest entry changes, LATEST.TMP is
  // LATEST.ZTF with those entries renumbered and every other byte as it was,
  // to be put in place with the other three; otherwise the list is not
  // written at all.
  void write_latest_temporary() {
    blocks_.enter(881);
    if (!latest_changed_) return;
    blocks_.enter(884);
    create_temporary(kLatestTempNumber, kLatestTemp, kLatestFile,
                     kLatestLength);
    for (std::int64_t e = 1; e <= latest_whole_ + (latest_partial_ > 0 ? 1 : 0);
         ++e) {
      blocks_.enter(881);
      files_.get_record(kLatestNumber, e);
      if (e <= kLatestEntries && !renumbered_[e - 1].empty())
        store_field(latest_[1], renumbered_[e - 1]);
      blocks_.enter(884);
      files_.copy_record(kLatestNumber, kLatestTempNumber);
      if (e <= latest_whole_)
        files_.put_record(kLatestTempNumber, e);
      else
        files_.put_record(kLatestTempNumber, e, latest_partial_);
    }
    replacement_.adopt(kLatestTemp, files_.release(kLatestTempNumber));
  }

  // Block 881: the temporaries in place of the data files, as one step that
  // neither a failure nor a crash can cut in half (replacement.h).  The data
  // files stay open until it is done: their leases keep watch.
  void replace_data_files() {
    blocks_.enter(881);
    for (const std::string& note : replacement_.commit())
      rt_.errors << kSortProgram.name << ": " << note << "\n";
  }

  // Block 890.
  int leave() {
    blocks_.enter(890);
    files_.close_all();
    rt_.console.clear_screen();
    return kExitDone;
  }

  // Block 890, the run done: what it did, said after the last screen.
  int leave_done() {
    const int status = leave();
    if (outcome_.action == SortOutcome::Action::kRewrote) {
      for (const std::string& warning : outcome_.short_files)
        rt_.errors << kSortProgram.name << ": " << warning << "\n";
    }
    if (!options_.quiet)
      rt_.errors << kSortProgram.name << ": " << summary(outcome_) << "\n";
    return status;
  }

  void leave_anyway() {
    close_all_anyway();
    try {
      leave();
    } catch (const Failure&) {
    }
  }

  // Block 5000: remove our temporaries, record the failure, leave, and say
  // what happened.  A failure in here does not stop the remaining steps; it
  // is added to the report.
  int fail(const Failure& failure) {
    const int block = blocks_.current();
    blocks_.enter(5000);
    outcome_.action = SortOutcome::Action::kFailed;
    const std::string message = log_message(failure.code(), block);
    close_all_anyway();

    // Before the commit point the temporaries are of no use and hold disk
    // space, which a full disk needs for the log: they go first.  After it
    // they and the journal are what the next run needs; and before the
    // recovery they may be an earlier run's, which it needs.
    std::optional<std::string> not_deleted;
    const Replacement::Stage stage = replacement_.stage();
    if (recovered_ && stage == Replacement::Stage::kPreparing) {
      try {
        replacement_.abandon();
      } catch (const Failure& second) {
        not_deleted = second.detail();
      }
    }

    std::optional<std::string> not_recorded;
    try {
      write_log(message);
    } catch (const Failure& second) {
      not_recorded = second.detail();
      close_all_anyway();
    }

    rt_.console.clear_screen();

    std::ostream& out = rt_.errors;
    out << kSortProgram.name << ": " << message;
    if (not_recorded) {
      out << " (not recorded: " << *not_recorded << ")";
    } else {
      out << " (recorded in " << kSortLog << ")";
    }
    out << ": " << failure.detail();
    if (not_deleted) out << "; not deleted: " << *not_deleted;
    if (stage == Replacement::Stage::kCommitted) {
      out << "; the sorted files are complete, and the next run of "
          << kSortProgram.name << " finishes putting them in place";
    } else if (replaced_) {
      out << "; the files are sorted all the same";
    } else if (stage == Replacement::Stage::kDone) {
      out << "; the replacement it cut short was finished, the files are "
             "sorted";
    }
    out << "\n";
    return kExitFailed;
  }

  void close_all_anyway() {
    try {
      files_.close_all();
    } catch (const Failure&) {
      // Every file is closed all the same; what one could not flush was
      // lost with the failure being reported.
    }
  }

  // The log is opened without following a link, so a planted one cannot
  // aim the record at another file.  A log this run created and could not
  // write is not left behind empty.
  void write_log(const std::string& message) {
    const bool existed = find_entry(fs_, kSortLog).has_value();
    try {
      files_.open_record_file(kLogNumber, kSortLog, kLogRecordLength);
      std::vector<FieldView> log =
          files_.define_fields(kLogNumber, kLogRecordFields);
      store_field(log[0], message);
      store_field(log[1], "\n");
      files_.put_record(kLogNumber, 1);
      files_.close_all();
    } catch (const Failure&) {
      close_all_anyway();
      if (!existed) {
        try {
          if (file_length(fs_, kSortLog) == 0) delete_files(fs_, kSortLog);
        } catch (const Failure&) {
          // The report says the failure was not recorded all the same.
        }
      }
      throw;
    }
  }

  Runtime& rt_;
  FileSystem& fs_;
  RecordFiles& files_;
  const SortOptions& options_;
  SortOutcome& outcome_;
  Blocks blocks_;
  Replacement replacement_;
  bool recovered_ = false;  // no earlier run's replacement is pending
  bool replaced_ = false;   // the sorted files are in place
  // What the run refuses, one line each, until it stops (stop_if_refused).
  std::vector<std::string> refusals_;

  LayoutCheck layout_;
  int count_ = 0;  // N, the reviews in REVIEW.ZTF
  std::vector<Position> table_;
  bool swapped_ = false;
  // Record number in the rewritten files, by record number before; 0 for a
  // review left out.
  std::vector<int> new_number_;

  // The latest list: its entries, and the new number fields of the ones
  // renumbered (empty: unchanged).
  std::vector<FieldView> latest_;
  std::int64_t latest_whole_ = 0;
  std::size_t latest_partial_ = 0;
  std::vector<std::string> renumbered_;
  bool latest_changed_ = false;

  std::vector<FieldView> review_, index_, title_;
};

}  // namespace

int run_sort(Runtime& rt, const SortOptions& options, SortOutcome* outcome) {
  SortOutcome unused;
  return SortProgram(rt, options, outcome != nullptr ? *outcome : unused).run();
}

SortDryRun dry_run_sort(FileSystem& directory, const SortOptions& options) {
  // What the run did is what the dry run's own words say.
  SortOptions dry_options = options;
  dry_options.quiet = true;
  SortDryRun dry;
  dry.run = run_dry(directory, [&](Runtime& rt) {
    return run_sort(rt, dry_options, &dry.outcome);
  });
  return dry;
}

namespace {

std::string count_of(std::uint64_t n, std::string_view one,
                     std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string summary(const SortOutcome& o) {
  if (o.reviews == 0) {
    std::string text = "no review to sort: nothing to do";
    if (o.deleted_review) {
      text += o.dropped_bytes != 0
                  ? "; " + std::string(kReviewFile) +
                        ", which held only a partial record of " +
                        count_of(o.dropped_bytes, "byte", "bytes") +
                        ", was deleted"
                  : "; the empty " + std::string(kReviewFile) + " was deleted";
    }
    return text;
  }
  if (o.action != SortOutcome::Action::kRewrote) {
    return count_of(o.reviews, "review", "reviews") +
           " already in title order: nothing to do";
  }
  std::string text =
      o.kept == 0
          ? std::string("no review kept")
          : count_of(o.kept, "review", "reviews") +
                (o.out_of_order ? " sorted" : " already in title order");
  if (o.blank_titles != 0)
    text += ", " + std::to_string(o.blank_titles) + " without a title dropped";
  if (o.dropped_bytes != 0) {
    text += ", a partial record of " +
            count_of(o.dropped_bytes, "byte", "bytes") + " dropped";
  }
  auto extra = [&](std::uint64_t records, std::string_view file) {
    if (records == 0) return;
    text += ", " + count_of(records, "record", "records") + " of " +
            std::string(file) + " past the last review dropped";
  };
  extra(o.dropped_index_records, kIndexFile);
  extra(o.dropped_title_records, kTitleFile);
  if (!o.renumbered.empty()) {
    text += ", " +
            count_of(o.renumbered.size(), "latest entry", "latest entries") +
            " renumbered";
  }
  return text;
}

std::string reason(const SortDryRun& dry) {
  const SortOutcome& o = dry.outcome;
  switch (o.action) {
    case SortOutcome::Action::kNothing:
      return o.reviews == 0 ? "no review to sort"
                            : "the keys are in order, no title is blank";
    case SortOutcome::Action::kRewrote: {
      std::string why = o.out_of_order ? "the keys are out of order" : "";
      auto add = [&](const std::string& more) {
        if (!why.empty()) why += ", ";
        why += more;
      };
      if (o.blank_titles != 0) {
        add(std::to_string(o.blank_titles) +
            (o.blank_titles == 1 ? " blank title" : " blank titles") +
            " to drop");
      }
      if (o.dropped_bytes != 0) {
        add("a partial record of " + std::to_string(o.dropped_bytes) +
            (o.dropped_bytes == 1 ? " byte" : " bytes") + " to drop");
      }
      auto extra = [&](std::uint64_t records, std::string_view file) {
        if (records == 0) return;
        add(std::to_string(records) + (records == 1 ? " record" : " records") +
            " of " + std::string(file) + " past the last review to drop");
      };
      extra(o.dropped_index_records, kIndexFile);
      extra(o.dropped_title_records, kTitleFile);
      return why;
    }
    case SortOutcome::Action::kRefused:
    case SortOutcome::Action::kFailed:
      return dry.run.said(kSortProgram.name);
  }
  return {};
}

std::string describe(const SortDryRun& dry) {
  const SortOutcome& o = dry.outcome;
  switch (o.action) {
    case SortOutcome::Action::kNothing:
      return "nothing to do: " + reason(dry);
    case SortOutcome::Action::kRewrote:
      return "would rewrite the files keeping " + std::to_string(o.kept) +
             (o.kept == 1 ? " review" : " reviews") + " (" + reason(dry) + ")";
    case SortOutcome::Action::kRefused:
      // More than one: each on a line of its own (print_details).
      return o.refusals.size() > 1
                 ? "would refuse, on " + std::to_string(o.refusals.size()) +
                       " counts:"
                 : "would refuse: " + reason(dry);
    case SortOutcome::Action::kFailed:
      return "would fail: " + reason(dry);
  }
  return {};
}

void print_details(const SortDryRun& dry, std::ostream& out,
                   std::string_view indent) {
  if (dry.outcome.refusals.size() > 1) {
    for (const std::string& refusal : dry.outcome.refusals)
      out << indent << refusal << "\n";
  }
  if (dry.outcome.action == SortOutcome::Action::kRewrote) {
    for (const std::string& warning : dry.outcome.short_files)
      out << indent << warning << "\n";
  }
  print_changes(dry.run.changes, out, indent);
  for (const SortOutcome::Renumbered& r : dry.outcome.renumbered) {
    out << indent << kLatestFile << " entry " << r.entry << ": record "
        << r.from << " would become record " << r.to << "\n";
  }
}

void print_dry_run(const SortDryRun& dry, std::ostream& out) {
  out << kSortProgram.name << " " << describe(dry) << "\n";
  print_details(dry, out, "  ");
  out << "exit status " << dry.run.status << "\n";
}

}  // namespace zt
