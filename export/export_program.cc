#include "export/export_program.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/records.h"
#include "export/latest_list.h"

namespace zt {

const ProgramInfo kExportProgram{
    "zt-export",
    "[DIR]",
    "Write the reviews of the database in DIR (default: the current\n"
    "directory) out as JSON Lines or CSV: one line or row per review, in\n"
    "record order, with its record number, its title key, the 24 review\n"
    "fields and 3 index fields as stored, its body as lines of text, and the\n"
    "latest entries that point at it.  Text is decoded from the PC's code\n"
    "page 437.\n"
    "\n"
    "Nothing in DIR is written, created or deleted.  File names are matched\n"
    "without regard to case.  Data that is not plainly in the 4.00 layout is\n"
    "refused (zt-fix converts 3.00 data).\n"
    "\n"
    "      --format=FORMAT  jsonl (JSON Lines, the default; every byte kept)\n"
    "                       or csv (RFC 4180, UTF-8 with a byte-order mark;\n"
    "                       each field as the PC's screen shows it)\n"
    "      --output=FILE    write to FILE instead of standard output (- is\n"
    "                       standard output; /dev/stdout, /dev/fd/N and the\n"
    "                       like are written through that descriptor); FILE\n"
    "                       is replaced only by a whole export\n"
    "      --latest=FILE    also write the whole latest list to FILE, as JSON\n"
    "                       Lines, with the length and checksum of each data\n"
    "                       file (what zt-import needs to give the database\n"
    "                       back byte for byte)\n"
    "      --drop-extra     leave out the records of INDEX.ZTF and TITLE.ZTF\n"
    "                       past the last review, which are otherwise refused\n"
    "      --help           display this help and exit\n"
    "      --version        output version information and exit\n"
    "      --               end of options: what follows is DIR, even if it\n"
    "                       begins with '-'\n"
    "\n"
    "Exit status:\n"
    "    0  every review written\n"
    "    1  DIR holds no database, its data is not plainly in the 4.00\n"
    "       layout or has index or title records past the last review, a\n"
    "       zt-sort or zt-fix run is at work on it (where the lock cannot be\n"
    "       told: a data file was replaced while it was read), or a\n"
    "       replacement cut short waits to be finished; nothing written;\n"
    "       with --latest, a data file was written while it was exported\n"
    "    2  bad usage, DIR or a data file cannot be read, the output cannot\n"
    "       be written, or a file of DIR was given as a descriptor (standard\n"
    "       output, say)\n"
    "  130  interrupted (SIGINT, Ctrl-C)\n"
    "  141  the reader of standard output went away (ended by SIGPIPE, as\n"
    "       cat is; nothing more is written or said)\n"
    "  143  terminated (SIGTERM)\n",
    {"--drop-extra"},
    {{"--format", {"jsonl", "csv"}}, {"--output", {}}, {"--latest", {}}},
};

// zt-sort's words for a refusal, but what an export leaves undone is the
// export: it never changes anything.
std::string as_exported(std::string words) {
  constexpr std::string_view kChanged = "; nothing was changed";
  if (std::size_t at = words.find(kChanged); at != std::string::npos)
    words.replace(at, kChanged.size(), "; nothing was exported");
  return words;
}

std::string export_refusal(const LayoutCheck& check,
                           std::string_view review_name,
                           std::string_view index_name) {
  // zt-sort's words, but for a partial record: zt-export has no
  // --drop-partial to offer.
  if (check.verdict != LayoutCheck::Verdict::kPartialRecord)
    return as_exported(layout_refusal(check, review_name, index_name));
  return std::string(review_name) +
         " ends in a partial record: " + std::to_string(check.records) +
         " whole records of " + std::to_string(kReviewLength) + " bytes and " +
         std::to_string(check.partial_bytes) +
         " bytes more; nothing was exported (zt-check shows what the files "
         "hold; zt-fix converts 3.00 data)";
}

namespace {

constexpr std::size_t kReview = 0, kIndex = 1, kTitle = 2, kLatest = 3;
constexpr std::array<std::string_view, 4> kDataFiles{kReviewFile, kIndexFile,
                                                     kTitleFile, kLatestFile};

// The output goes out in pieces of about this size.
constexpr std::size_t kOutputPiece = 256 * 1024;

constexpr std::array<int, kReviewFieldCount> kReviewOffsets = [] {
  std::array<int, kReviewFieldCount> offsets{};
  for (int f = 1; f <= kReviewFieldCount; ++f)
    offsets[f - 1] = field_offset(kReviewWidths, f);
  return offsets;
}();
constexpr std::array<int, kIndexFieldCount> kIndexOffsets = [] {
  std::array<int, kIndexFieldCount> offsets{};
  for (int f = 1; f <= kIndexFieldCount; ++f)
    offsets[f - 1] = field_offset(kIndexWidths, f);
  return offsets;
}();
constexpr int kFirstBodyField = 10;

// The column names, in order: CSV's header, JSON's member names.
std::vector<std::string> column_names() {
  std::vector<std::string> names = {"record", "title"};
  for (int f = 1; f <= kReviewFieldCount; ++f)
    names.push_back("review_" + std::to_string(f));
  for (int f = 1; f <= kIndexFieldCount; ++f)
    names.push_back("index_" + std::to_string(f));
  names.push_back("body");
  names.push_back("latest");
  return names;
}

// One of the four data files as the directory holds it.
struct DataFile {
  std::optional<std::string> name;  // nothing: not there
  std::uint64_t bytes = 0;
  FileId id;  // which file it was, and when it was last written
  std::int64_t modified = 0;
};

// A latest entry that points at a review.
struct LatestEntry {
  long long record;
  int entry;
  std::string text;
};

// A review's output is built in a buffer with room for the longest a
// review can make, and goes out in pieces of at most kOutputPiece bytes.
// Every text byte makes at most six (max_encoded_size); the body is at most
// as long as the review; the rest (names, numbers, quotes, commas, and
// CSV's header before the first review) is well within the allowance.
constexpr std::size_t kTextBytesOfAReview = kTitleLength + kReviewLength +
                                            kIndexLength + kReviewLength +
                                            kLatestEntries * kLatestTextWidth;
constexpr std::size_t kLongestReview =
    max_encoded_size(kTextBytesOfAReview) + 4096;

// The reviews go through in batches, the jobs at once: this thread reads
// them while helper threads encode them, and each helper writes its batch
// out when its turn comes, in record order, while the output is still in
// its processor's cache.  One after the other, reading, encoding and
// writing each took about a third of an export.  A few batches are in
// flight at a time, so that the memory stays bounded whatever the
// database's size; the room for their output is taken once and touched only
// as far as it is used.
constexpr std::size_t kBatchReviews = 256;
// A batch's reviews come from a reader in one piece, which it hands over
// whole up to its megabyte (file_reader.h).
static_assert(kBatchReviews * kReviewLength <= 1024 * 1024);
constexpr std::size_t kMostEncoders = 3;
// How often a helper looks whether its turn to write has come before it
// sleeps until it has (wait_for_turn).
constexpr int kTurnChecks = 2000;

char* put_literal(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

char* put_number(char* out, std::uint64_t number) {
  return std::to_chars(out, out + 20, number).ptr;
}

std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// What a text field ends in that no reader wants: spaces, in both forms;
// in CSV also NUL bytes, which it shows as spaces.
enum class Blank { kSpace, kSpaceOrNul };

// Whether a word's bytes are not blank: a flag in each byte that is not.
template <Blank kBlank>
std::uint64_t not_blank(std::uint64_t word) {
  constexpr std::uint64_t kSpaces = 0x2020202020202020ull;
  // A byte is a space or a NUL when it has no bit but the space's.
  return kBlank == Blank::kSpace ? word ^ kSpaces : word & ~kSpaces;
}

// Most of a field is padding: it is skipped a word at a time, and the first
// word that is not all blank says how many of its bytes are.
template <Blank kBlank>
std::string_view without_trailing_blanks(std::string_view text) {
  std::size_t end = text.size();
  // Two words a turn while both are blank, which a blank line is.
  while (end >= 16 &&
         (not_blank<kBlank>(load_word(text.data() + end - 8)) |
          not_blank<kBlank>(load_word(text.data() + end - 16))) == 0)
    end -= 16;
  for (; end >= 8; end -= 8) {
    std::uint64_t others = not_blank<kBlank>(load_word(text.data() + end - 8));
    if (others == 0) continue;
    // The bytes after the last one that is not blank: the high ones of a
    // little-endian word, the low ones of a big-endian one.
    int blanks = std::endian::native == std::endian::little
                     ? std::countl_zero(others) / 8
                     : std::countr_zero(others) / 8;
    return text.substr(0, end - blanks);
  }
  auto blank = [](char c) {
    return c == ' ' || (kBlank == Blank::kSpaceOrNul && c == '\0');
  };
  while (end > 0 && blank(text[end - 1])) --end;
  return text.substr(0, end);
}

// The body lines as fields 10 to 24 were put in the output, so that the
// body is copied rather than encoded again.
class BodyLines {
 public:
  // Field `f` (10 to 24) was put at [start, end), of which the last
  // `spaces` bytes are trailing spaces (a space stands for itself in every
  // form).
  void put(int f, const char* start, const char* end, std::size_t spaces) {
    int line = f - kFirstBodyField;
    lines_[line] =
        std::string_view(start, static_cast<std::size_t>(end - start) - spaces);
    if (!lines_[line].empty()) count_ = line + 1;
  }

  // The body: the lines with `line_feed` between them and no empty lines at
  // the end.
  char* copy(char* out, std::string_view line_feed) const {
    for (int line = 0; line < count_; ++line) {
      if (line > 0) out = put_literal(out, line_feed);
      out = put_literal(out, lines_[line]);
    }
    return out;
  }

 private:
  std::array<std::string_view, kBodyFieldCount> lines_;
  int count_ = 0;
};

// A failure to write, kept apart from the failures to read.
struct OutputFailed {
  Failure failure;
};

class ExportProgram {
 public:
  ExportProgram(Runtime& rt, ExportFormat format, Output& out,
                const ExportOptions& options)
      : rt_(rt), fs_(rt.fs), format_(format), out_(out), options_(options) {}

  int run() {
    LayoutCheck layout;
    try {
      // A run at work replaces the files one after the other: read now, the
      // reviews could come out with another review's index or title.
      const LockState lock = fs_.directory_locked();
      if (lock == LockState::kHeld) {
        rt_.errors << kExportProgram.name
                   << ": a zt-sort or zt-fix run is at work on this "
                      "directory; nothing was exported (run zt-export again "
                      "when it has ended)\n";
        out_.abandon();
        return kExitFailed;
      }
      // Halfway through a replacement the files do not belong together: a
      // review would come out with another review's title.
      if (replacement_waiting()) {
        rt_.errors << kExportProgram.name
                   << ": a replacement cut short is waiting to be finished: "
                      "run zt-sort or zt-fix, which finish it first; nothing "
                      "was exported\n";
        out_.abandon();
        return kExitFailed;
      }
      if (holds_no_database(fs_)) {
        rt_.errors << kExportProgram.name << ": "
                   << no_database_refusal("nothing was exported") << "\n";
        out_.abandon();
        return kExitFailed;
      }
      find_data_files();
      layout =
          check_current_layout(files_[kReview].bytes, files_[kIndex].bytes);
      if (!layout.works()) return refuse(layout);
      if (!follow_layout_rule(layout.records)) return kExitFailed;
      warn_of_short_files(layout.records);
      read_latest_list();
      write_reviews(layout.records);
      // Where no run at work can be seen, one that replaced a file while it
      // was read shows in the file's identity.
      if (lock == LockState::kUnknown) {
        if (std::optional<std::string> name = replaced_data_file())
          return refuse_replaced(*name);
      }
      finish_output();
      for (const std::string& note : out_.notes()) notes_.push_back(note);
      for (const std::string& note : notes_)
        rt_.errors << kExportProgram.name << ": " << note << "\n";
    } catch (const OutputFailed& failed) {
      return fail("cannot write the output", failed.failure);
    } catch (const Failure& failure) {
      return fail("cannot read the database", failure);
    }
    return kExitDone;
  }

 private:
  // A journal that the next run finishes by putting files in place, or
  // that cannot be settled at all; one to undo, or torn, left the data files
  // as they were, and so did one that no run obeys, which is said.
  bool replacement_waiting() {
    RecoveryPlan plan = plan_recovery(fs_);
    if (plan.action == RecoveryPlan::Action::kRefuse) {
      rt_.errors << kExportProgram.name << ": " << plan.reason
                 << " (exported all the same: no run has obeyed it)\n";
    }
    return (plan.action == RecoveryPlan::Action::kFinish &&
            !plan.to_rename.empty()) ||
           plan.action == RecoveryPlan::Action::kStop;
  }

  // Each file by its DOS name; only its length is looked at, so that
  // nothing is opened that is not read.
  void find_data_files() {
    for (std::size_t i = 0; i < kDataFiles.size(); ++i) {
      DataFile& f = files_[i];
      f.name = find_entry(fs_, kDataFiles[i]);
      if (!f.name) continue;
      std::optional<FileInfo> info = fs_.stat(*f.name);
      if (!info || !info->regular) {
        throw Failure(kPathFileAccessError,
                      "'" + *f.name + "' is not a regular file");
      }
      f.bytes = info->size;
      f.id = info->id;
      f.modified = info->modified;
    }
  }

  // zt-sort's rule for the parallel files, in its words: records past the
  // last review belong to none and are refused, unless the user asked for
  // them to be left out; an empty review file beside some, which zt-sort
  // deletes and calls nothing to do, exports nothing, with a word.
  bool follow_layout_rule(std::uint64_t reviews) {
    const std::string review_name =
        files_[kReview].name.value_or(std::string(kReviewFile));
    if (reviews == 0) {
      for (std::size_t i : {kIndex, kTitle}) {
        if (files_[i].bytes == 0) continue;
        const bool there = files_[kReview].name.has_value();
        rt_.errors << kExportProgram.name << ": " << review_name << " is "
                   << (there ? "empty" : "missing") << " beside "
                   << files_[i].bytes << " bytes of " << *files_[i].name
                   << ": there are no reviews to export (zt-sort "
                   << (there ? "deletes the empty review file and " : "")
                   << "calls this nothing to do)\n";
        break;
      }
      return true;
    }
    std::optional<ExtraRecords> extra = extra_records(
        true, reviews, files_[kIndex].bytes, files_[kTitle].bytes);
    if (!extra) return true;
    const std::size_t i = extra->file == kIndexFile ? kIndex : kTitle;
    const std::string name = files_[i].name.value_or(std::string(extra->file));
    if (!options_.drop_extra) {
      rt_.errors << kExportProgram.name << ": "
                 << as_exported(extra_records_refusal(*extra, name, review_name,
                                                      reviews, true,
                                                      "--drop-extra"))
                 << "\n";
      out_.abandon();
      return false;
    }
    // Said once the export is done, since the output alone would not show
    // what was left out.  A partial record counts as one, as zt-sort counts.
    for (std::size_t f : {kIndex, kTitle}) {
      const std::uint64_t length = f == kIndex ? kIndexLength : kTitleLength;
      const std::uint64_t kept = reviews * length;
      if (files_[f].bytes <= kept) continue;
      const std::uint64_t left_out =
          (files_[f].bytes - kept + length - 1) / length;
      notes_.push_back(*files_[f].name + ": " + std::to_string(left_out) +
                       (left_out == 1 ? " record" : " records") +
                       " past review " + std::to_string(reviews) +
                       " left out (--drop-extra)");
    }
    return true;
  }

  // The first data file that is not the one looked at before the reviews
  // were read: another file under its name, or the same one written to.
  std::optional<std::string> replaced_data_file() {
    for (std::size_t i = 0; i < kDataFiles.size(); ++i) {
      const DataFile& f = files_[i];
      if (!f.name) {
        if (find_entry(fs_, kDataFiles[i])) return std::string(kDataFiles[i]);
        continue;
      }
      std::optional<FileInfo> now = fs_.stat(*f.name);
      if (!now || now->id != f.id || now->size != f.bytes ||
          now->modified != f.modified)
        return *f.name;
    }
    return std::nullopt;
  }

  int refuse_replaced(const std::string& name) {
    out_.abandon();
    rt_.errors << kExportProgram.name << ": " << name
               << " was replaced or changed while zt-export read it (this "
                  "file system cannot tell whether a zt-sort or zt-fix run "
                  "is at work); nothing was exported (run zt-export again "
                  "when no run is at work)\n";
    return kExitFailed;
  }

  int refuse(const LayoutCheck& layout) {
    rt_.errors << kExportProgram.name << ": "
               << export_refusal(
                      layout,
                      files_[kReview].name.value_or(std::string(kReviewFile)),
                      files_[kIndex].name.value_or(std::string(kIndexFile)))
               << "\n";
    out_.abandon();
    return kExitFailed;
  }

  // A parallel file that ends early leaves its fields of the last reviews
  // out (null in JSON, empty in CSV); the user is told, since the output
  // alone would not show why.
  void warn_of_short_files(std::uint64_t reviews) {
    index_records_ = files_[kIndex].bytes / kIndexLength;
    title_records_ = files_[kTitle].bytes / kTitleLength;
    auto warn = [&](std::size_t i, std::uint64_t records) {
      if (records >= reviews) return;
      rt_.errors << kExportProgram.name << ": " << kDataFiles[i] << " holds "
                 << records << " whole records for " << reviews
                 << " reviews: the reviews after record " << records
                 << " have no " << (i == kIndex ? "index fields" : "title")
                 << "\n";
    };
    warn(kIndex, index_records_);
    warn(kTitle, title_records_);
  }

  // Entries 1 to 10, read as zt-sort reads them: only a whole entry points
  // at a review; a partial last one, which zt-sort leaves as it is, points
  // at none, and the user is told why it is not in the output.
  void read_latest_list() {
    const std::uint64_t bytes = files_[kLatest].bytes;
    const std::uint64_t whole = bytes / kLatestLength;
    if (bytes % kLatestLength != 0 && whole < kLatestEntries) {
      rt_.errors << kExportProgram.name << ": " << kDataFiles[kLatest]
                 << " ends in a partial entry: entry " << whole + 1 << " holds "
                 << bytes % kLatestLength << " of " << kLatestLength
                 << " bytes and points at no review\n";
    }
    SequentialReader reader(fs_, files_[kLatest].name);
    for (int e = 1;
         e <= kLatestEntries && static_cast<std::uint64_t>(e) <= whole; ++e) {
      std::string_view entry = reader.next(kLatestLength);
      long long record = text_number(entry.substr(kLatestTextWidth));
      if (record >= 1) {
        latest_.push_back(
            {record, e, std::string(entry.substr(0, kLatestTextWidth))});
      }
    }
    reader.finish();
  }

  struct Batch {
    enum class State { kFree, kRead, kTaken };
    State state = State::kFree;
    std::uint64_t sequence = 0;  // from 0, in record order
    std::uint64_t first = 0;     // the record number of its first review
    std::size_t count = 0;
    // The reviews, then their index records, then their title keys.
    std::unique_ptr<char[]> input;
    std::unique_ptr<char[]> output;  // room for kBatchReviews reviews
    std::size_t output_size = 0;
  };

  // What the threads of write_reviews share, under `lock`.
  struct Flow {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Batch> batches;
    std::uint64_t read = 0;  // batches read so far
    // Batches written so far; changed under `lock`, watched without it.
    std::atomic<std::uint64_t> written = 0;
    bool all_read = false;
    std::atomic<bool> stopped = false;  // a failure: every thread ends
    std::exception_ptr failure;         // a helper's, the first one
  };

  void write_reviews(std::uint64_t reviews) {
    SequentialReader review(fs_, files_[kReview].name);
    SequentialReader index(fs_, files_[kIndex].name);
    SequentialReader title(fs_, files_[kTitle].name);
    const std::size_t hardware = std::thread::hardware_concurrency();
    const std::size_t encoders = std::clamp<std::size_t>(
        hardware > 2 ? hardware - 2 : 1, 1, kMostEncoders);
    Flow flow;
    flow.batches.resize(encoders + 2);
    for (Batch& b : flow.batches) {
      b.input.reset(new char[kBatchReviews *
                             (kReviewLength + kIndexLength + kTitleLength)]);
      b.output.reset(new char[kBatchReviews * kLongestReview]);
    }
    // The output is opened here (an empty write), by the thread that takes
    // the interrupts: a file's temporary is made and armed to be deleted on
    // an interrupt with every interrupt held off, which a helper could not
    // do, since the helpers never take one.
    try {
      out_.write({});
    } catch (const Failure& failure) {
      throw OutputFailed{failure};
    }
    std::vector<std::thread> helpers;
    {
      // The helpers never take an interrupt: this thread's handler deletes
      // the output's temporary.
      SignalHold hold;
      try {
        for (std::size_t i = 0; i < encoders; ++i)
          helpers.emplace_back([&] { encode_batches(flow); });
      } catch (const std::system_error&) {
        // Not a helper to be had: this thread does it all, batch by batch.
        stop(flow);
        for (std::thread& t : helpers) t.join();
        helpers.clear();
        flow.stopped = false;
      }
    }
    try {
      // One batch at least: CSV's header comes with the first.
      for (std::uint64_t r = 1; r <= reviews || flow.read == 0;) {
        Batch* b = free_batch(flow, !helpers.empty());
        if (b == nullptr) break;
        b->first = r;
        b->count = static_cast<std::size_t>(
            std::min<std::uint64_t>(kBatchReviews, reviews - r + 1));
        char* in = b->input.get();
        for (auto [reader, length] : {std::pair{&review, kReviewLength},
                                      {&index, kIndexLength},
                                      {&title, kTitleLength}}) {
          std::string_view bytes = reader->next(b->count * length);
          in = std::copy(bytes.begin(), bytes.end(), in);
        }
        r += b->count;
        if (helpers.empty()) {
          b->sequence = flow.read++;
          encode(*b);
          write(*b);
          continue;
        }
        {
          std::lock_guard<std::mutex> hold(flow.lock);
          b->sequence = flow.read++;
          b->state = Batch::State::kRead;
        }
        flow.changed.notify_all();
      }
      {
        std::lock_guard<std::mutex> hold(flow.lock);
        flow.all_read = true;
      }
      flow.changed.notify_all();
    } catch (...) {
      stop(flow);
      for (std::thread& t : helpers) t.join();
      throw;
    }
    for (std::thread& t : helpers) t.join();
    if (flow.failure) std::rethrow_exception(flow.failure);
    review.finish();
    index.finish();
    title.finish();
  }

  // Every thread ends; with a helper's failure, for this thread to throw.
  static void stop(Flow& flow, std::exception_ptr failure = nullptr) {
    {
      std::lock_guard<std::mutex> hold(flow.lock);
      flow.stopped = true;
      if (failure && !flow.failure) flow.failure = failure;
    }
    flow.changed.notify_all();
  }

  // A batch to read into: once a helper has written one out, when there are
  // helpers; nothing once a helper has failed.
  static Batch* free_batch(Flow& flow, bool helped) {
    if (!helped) return &flow.batches.front();
    std::unique_lock<std::mutex> hold(flow.lock);
    Batch* found = nullptr;
    flow.changed.wait(hold, [&] {
      found = nullptr;
      for (Batch& b : flow.batches) {
        if (b.state == Batch::State::kFree) found = &b;
      }
      return flow.stopped || found != nullptr;
    });
    return flow.stopped ? nullptr : found;
  }

  // A helper: the batches read, the earliest first, each encoded and then
  // written out in its turn.
  void encode_batches(Flow& flow) {
    for (;;) {
      Batch* next = nullptr;
      {
        std::unique_lock<std::mutex> hold(flow.lock);
        flow.changed.wait(hold, [&] {
          next = nullptr;
          for (Batch& b : flow.batches) {
            if (b.state == Batch::State::kRead &&
                (next == nullptr || b.sequence < next->sequence))
              next = &b;
          }
          return flow.stopped || next != nullptr || flow.all_read;
        });
        if (flow.stopped || next == nullptr) return;
        next->state = Batch::State::kTaken;
      }
      try {
        encode(*next);
        if (!wait_for_turn(flow, *next)) return;
        write(*next);
      } catch (...) {
        stop(flow, std::current_exception());
        return;
      }
      {
        std::lock_guard<std::mutex> hold(flow.lock);
        next->state = Batch::State::kFree;
        flow.written.store(flow.written + 1);
      }
      flow.changed.notify_all();
    }
  }

  // Until the batches before `b` are written out; false once a failure
  // stops the export.  The turn is watched for a moment before the helper
  // sleeps: a helper woken when its turn came was woken a tenth of a
  // millisecond late, and the writes, which set the pace, had gaps between
  // them.  (Another helper writing the batch instead took as long: the
  // output was no longer in its processor's cache.)
  static bool wait_for_turn(Flow& flow, const Batch& b) {
    for (int i = 0; i < kTurnChecks && flow.written.load() != b.sequence &&
                    !flow.stopped.load();
         ++i)
      std::this_thread::yield();
    std::unique_lock<std::mutex> hold(flow.lock);
    flow.changed.wait(
        hold, [&] { return flow.stopped || flow.written == b.sequence; });
    return !flow.stopped;
  }

  // The batch's reviews into its output; CSV's header before the first.
  void encode(Batch& b) const {
    char* out = b.output.get();
    if (b.sequence == 0 && format_ == ExportFormat::kCsv) out = csv_header(out);
    const char* reviews = b.input.get();
    const char* index = reviews + b.count * kReviewLength;
    const char* titles = index + b.count * kIndexLength;
    for (std::size_t i = 0; i < b.count; ++i) {
      const std::uint64_t record = b.first + i;
      Review row{record,
                 {reviews + i * kReviewLength, kReviewLength},
                 {index + i * kIndexLength, kIndexLength},
                 {titles + i * kTitleLength, kTitleLength},
                 record <= index_records_,
                 record <= title_records_};
      out = format_ == ExportFormat::kCsv ? csv_row(out, row)
                                          : json_line(out, row);
    }
    b.output_size = static_cast<std::size_t>(out - b.output.get());
  }

  void write(const Batch& b) {
    try {
      for (std::size_t at = 0; at < b.output_size; at += kOutputPiece) {
        out_.write(std::string_view(
            b.output.get() + at, std::min(kOutputPiece, b.output_size - at)));
      }
    } catch (const Failure& failure) {
      throw OutputFailed{failure};
    }
  }

  struct Review {
    std::uint64_t record;
    std::string_view bytes, index, title;
    bool has_index, has_title;
  };

  // One review's line, at `out`, which has room for kLongestReview bytes.
  char* json_line(char* out, const Review& row) const {
    static const std::vector<std::string> kMembers = [] {
      std::vector<std::string> members;
      for (const std::string& name : column_names())
        members.push_back(",\"" + name + "\":");
      members.front().replace(0, 1, "{");
      return members;
    }();
    std::size_t column = 0;
    auto member = [&] { out = put_literal(out, kMembers[column++]); };
    auto text = [&](std::string_view bytes) {
      member();
      *out++ = '"';
      out = put_json_text(out, bytes);
      *out++ = '"';
    };
    auto text_or_null = [&](std::string_view bytes, bool present) {
      if (present) {
        text(bytes);
      } else {
        member();
        out = put_literal(out, "null");
      }
    };
    member();
    out = put_number(out, row.record);
    text_or_null(row.title, row.has_title);
    BodyLines body;
    for (int f = 1; f <= kReviewFieldCount; ++f) {
      std::string_view bytes =
          row.bytes.substr(kReviewOffsets[f - 1], kReviewWidths[f - 1]);
      member();
      *out++ = '"';
      char* start = out;
      out = put_json_text(out, bytes);
      if (f >= kFirstBodyField) {
        body.put(f, start, out,
                 bytes.size() -
                     without_trailing_blanks<Blank::kSpace>(bytes).size());
      }
      *out++ = '"';
    }
    for (int f = 0; f < kIndexFieldCount; ++f)
      text_or_null(row.index.substr(kIndexOffsets[f], kIndexWidths[f]),
                   row.has_index);
    member();
    *out++ = '"';
    out = body.copy(out, "\\n");
    *out++ = '"';
    member();
    *out++ = '[';
    bool first = true;
    for (const LatestEntry& entry : latest_) {
      if (entry.record != static_cast<long long>(row.record)) continue;
      out = put_literal(out, first ? "{\"entry\":" : ",{\"entry\":");
      out = put_number(out, static_cast<std::uint64_t>(entry.entry));
      out = put_literal(out, ",\"text\":\"");
      out = put_json_text(out, entry.text);
      out = put_literal(out, "\"}");
      first = false;
    }
    return put_literal(out, "]}\n");
  }

  char* csv_header(char* out) const {
    // The byte-order mark tells spreadsheet programs that this is UTF-8.
    out = put_literal(out, "\xef\xbb\xbf");
    bool first = true;
    for (const std::string& name : column_names()) {
      if (!first) *out++ = ',';
      out = put_literal(out, name);
      first = false;
    }
    return put_literal(out, "\r\n");
  }

  // One review's row, at `out`, which has room for kLongestReview bytes.
  // Every text field as the PC's screen showed it, for the people and the
  // programs that read CSV: no trailing spaces, a NUL as a space.
  char* csv_row(char* out, const Review& row) const {
    auto text = [&](std::string_view bytes) {
      return put_csv_text(out,
                          without_trailing_blanks<Blank::kSpaceOrNul>(bytes));
    };
    auto field = [&](std::string_view bytes, bool present) {
      *out++ = ',';
      if (!present) return;
      *out++ = '"';
      out = text(bytes);
      *out++ = '"';
    };
    out = put_number(out, row.record);
    field(row.title, row.has_title);
    BodyLines body;
    for (int f = 1; f <= kReviewFieldCount; ++f) {
      std::string_view bytes =
          row.bytes.substr(kReviewOffsets[f - 1], kReviewWidths[f - 1]);
      out = put_literal(out, ",\"");
      char* start = out;
      out = text(bytes);
      if (f >= kFirstBodyField) body.put(f, start, out, 0);
      *out++ = '"';
    }
    for (int f = 0; f < kIndexFieldCount; ++f)
      field(row.index.substr(kIndexOffsets[f], kIndexWidths[f]), row.has_index);
    out = put_literal(out, ",\"");
    out = body.copy(out, "\n");
    out = put_literal(out, "\",\"");
    bool first = true;
    for (const LatestEntry& entry : latest_) {
      if (entry.record != static_cast<long long>(row.record)) continue;
      if (!first) *out++ = ' ';
      out = put_number(out, static_cast<std::uint64_t>(entry.entry));
      first = false;
    }
    return put_literal(out, "\"\r\n");
  }

  void finish_output() {
    try {
      out_.finish();
    } catch (const Failure& failure) {
      throw OutputFailed{failure};
    }
  }

  int fail(std::string_view what, const Failure& failure) {
    out_.abandon();
    rt_.errors << kExportProgram.name << ": " << what << ": "
               << failure.detail() << "\n";
    return kExitUsage;
  }

  Runtime& rt_;
  FileSystem& fs_;
  ExportFormat format_;
  Output& out_;
  ExportOptions options_;
  std::vector<std::string> notes_;  // for the user once the export is done
  std::array<DataFile, 4> files_;
  std::uint64_t index_records_ = 0, title_records_ = 0;
  std::vector<LatestEntry> latest_;
};

// The data file of `directory` that `path` is, under another name.  Written
// only through a temporary renamed over it, a data file would come to no
// harm; but the user meant some other file.
std::optional<std::string> data_file_at(FileSystem& fs,
                                        const std::string& directory,
                                        const std::string& path) {
  try {
    for (const std::string& entry : fs.list()) {
      if (std::find(kDataFiles.begin(), kDataFiles.end(), upper_case(entry)) !=
              kDataFiles.end() &&
          same_file(path, directory + "/" + entry))
        return entry;
    }
  } catch (const Failure&) {
    // The run reads the directory again, and says why it cannot.
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> export_column_names() { return column_names(); }

int run_export(Runtime& rt, ExportFormat format, Output& out,
               const ExportOptions& options) {
  return ExportProgram(rt, format, out, options).run();
}

namespace {

// Why `path`, an output, must not be written, or nothing.
std::optional<std::string> output_refusal(Runtime& rt, const CommandLine& line,
                                          const std::string& path) {
  if (lies_in_directory(path, line.directory)) {
    return "the output '" + path + "' would be in the database directory '" +
           line.directory + "', which is only read; nothing was exported";
  }
  if (std::optional<std::string> entry =
          data_file_at(rt.fs, line.directory, path)) {
    return "the output '" + path + "' is " + *entry +
           " of the database directory '" + line.directory +
           "' under another name (a hard link), and the database is only "
           "read; nothing was exported";
  }
  return std::nullopt;
}

// Whether two outputs named on the command line are one file.
bool same_output(const std::string& a, const std::string& b) {
  return a == b || same_file(a, b);
}

// The whole latest list, after the reviews: read once they are out, and
// refused should any file have been written since before they were read,
// so that the state it records is the one the reviews came from.
int export_latest_list(Runtime& rt, const DatabaseState& before, Output& out) {
  try {
    if (rt.fs.directory_locked() == LockState::kHeld ||
        !same_files(before, look_at_database(rt.fs))) {
      out.abandon();
      rt.errors << kExportProgram.name
                << ": the database changed while it was exported (is the "
                   "application using it?); the latest list was not "
                   "written, and the reviews may mix old and new: export "
                   "again\n";
      return kExitFailed;
    }
    LatestList list = read_latest_list(rt.fs);
    if (!same_files(before, look_at_database(rt.fs))) {
      out.abandon();
      rt.errors << kExportProgram.name
                << ": the database changed while it was exported (is the "
                   "application using it?); the latest list was not "
                   "written: export again\n";
      return kExitFailed;
    }
    try {
      write_latest_list(list, out);
    } catch (const Failure& failure) {
      out.abandon();
      rt.errors << kExportProgram.name
                << ": cannot write the latest list: " << failure.detail()
                << "\n";
      return kExitUsage;
    }
  } catch (const Failure& failure) {
    out.abandon();
    rt.errors << kExportProgram.name
              << ": cannot read the database: " << failure.detail() << "\n";
    return kExitUsage;
  }
  return kExitDone;
}

}  // namespace

int export_main(Runtime& rt, const CommandLine& line) {
  ExportFormat format = line.value("--format") == "csv"
                            ? ExportFormat::kCsv
                            : ExportFormat::kJsonLines;
  std::optional<std::string> path = line.value("--output");
  std::optional<std::string> latest_path = line.value("--latest");
  for (const std::optional<std::string>& given : {path, latest_path}) {
    if (!given) continue;
    if (std::optional<std::string> why = output_refusal(rt, line, *given)) {
      rt.errors << kExportProgram.name << ": " << *why << "\n";
      return kExitUsage;
    }
  }
  if (path && latest_path && same_output(*path, *latest_path)) {
    rt.errors << kExportProgram.name << ": the reviews and the latest list "
              << "would both go to '" << *path << "'; nothing was exported\n";
    return kExitUsage;
  }
  // A reader that has seen enough (`| head`) ends the export as it ends
  // cat.
  end_quietly_when_reader_gone();
  std::unique_ptr<Output> out = open_output(path);
  ExportOptions options;
  options.drop_extra = line.has_flag("--drop-extra");
  if (!latest_path) return run_export(rt, format, *out, options);
  std::unique_ptr<Output> latest = open_output(latest_path);
  // Looked at without opening a file: a run at work is refused by the
  // export first.
  DatabaseState before;
  try {
    before = look_at_database(rt.fs);
  } catch (const Failure&) {
    // The export reads the directory again, and says why it cannot.
  }
  int status = run_export(rt, format, *out, options);
  if (status != kExitDone) {
    latest->abandon();
    return status;
  }
  return export_latest_list(rt, before, *latest);
}

}  // namespace zt
