#include "import/import_program.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/records.h"
#include "import/import_input.h"

namespace zt {

const ProgramInfo kImportProgram{
    "zt-import",
    "[DIR]",
    "Write the reviews that zt-export wrote out (and that may have been\n"
    "edited since) into the database in DIR (default: the current\n"
    "directory): one record of REVIEW.ZTF, INDEX.ZTF and TITLE.ZTF per line\n"
    "or row, in the input's order, each field encoded as the PC's code page\n"
    "437 and padded as the programs store it, and LATEST.ZTF with its\n"
    "entries following their reviews by their record members.\n"
    "\n"
    "The whole input is checked first: every problem is reported with its\n"
    "line, member and column, and nothing is written unless the whole input\n"
    "is good.  A directory without a database gets the four files; a\n"
    "database there is replaced only with --replace, as one step, the way\n"
    "zt-sort replaces the files.\n"
    "\n"
    "      --format=FORMAT  jsonl (JSON Lines, the default) or csv, as\n"
    "                       zt-export writes them\n"
    "      --input=FILE     read FILE instead of standard input (- is\n"
    "                       standard input)\n"
    "      --latest=FILE    the whole latest list that zt-export --latest\n"
    "                       wrote: LATEST.ZTF comes from it (without it, from\n"
    "                       the reviews' latest members, or for CSV with\n"
    "                       --replace from the list DIR holds)\n"
    "      --replace        replace the database DIR holds\n"
    "      --ignore-changes replace it even when its files changed since the\n"
    "                       export that --latest recorded\n"
    "      --dry-run        change nothing: say what a run would do, which\n"
    "                       files it would write, and exit with its status\n"
    "      --quiet          no summary line after the import\n"
    "      --help           display this help and exit\n"
    "      --version        output version information and exit\n"
    "      --               end of options: what follows is DIR, even if it\n"
    "                       begins with '-'\n"
    "\n"
    "Exit status:\n"
    "    0  imported\n"
    "    1  the input or the directory was refused (a problem in the input, a\n"
    "       database there without --replace, files changed since the\n"
    "       export, a data file held, write-protected or linked, a run at\n"
    "       work), or the database could not be written\n"
    "    2  bad usage, DIR cannot be used, the input cannot be read, or the\n"
    "       input or another descriptor is a file of the database\n"
    "  130  interrupted (SIGINT, Ctrl-C); the temporaries are removed\n"
    "  143  terminated (SIGTERM); the temporaries are removed\n",
    {"--replace", "--ignore-changes", "--dry-run", "--quiet"},
    {{"--format", {"jsonl", "csv"}}, {"--input", {}}, {"--latest", {}}},
};

namespace {

constexpr std::size_t kLatest = 3;  // in kDataFiles
constexpr std::array<std::string_view, 4> kDataFiles{kReviewFile, kIndexFile,
                                                     kTitleFile, kLatestFile};
constexpr std::array<std::string_view, 4> kTempFiles{kReviewTemp, kIndexTemp,
                                                     kTitleTemp, kLatestTemp};

// An entry's number field as zt-sort writes one.
std::string number_field(std::int64_t number) {
  std::string field(kLatestNumberWidth, ' ');
  std::string text = number_text(number);
  if (text.size() > field.size())
    text = text.substr(text.size() - field.size());
  field.replace(field.size() - text.size(), text.size(), text);
  return field;
}

std::string plural(std::size_t n, std::string_view one, std::string_view more) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : more);
}

// "line 4", "lines 1, 2, 3".
std::string lines_list(const std::vector<std::size_t>& lines) {
  std::string text = lines.size() == 1 ? "line " : "lines ";
  for (std::size_t i = 0; i < lines.size() && i < 10; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(lines[i]);
  }
  if (lines.size() > 10) text += ", ...";
  return text;
}

// ------------------------------------------------------------ the run

class ImportProgram {
 public:
  ImportProgram(Runtime& rt, const ImportOptions& options, Input& input,
                Input* latest, ImportOutcome& outcome)
      : rt_(rt),
        fs_(rt.fs),
        files_(rt.files),
        options_(options),
        input_(input),
        latest_input_(latest),
        outcome_(outcome),
        replacement_(rt.fs, kImportProgram.name) {}

  int run() {
    try {
      if (std::optional<std::string> why = input_refusal()) {
        say(*why);
        outcome_.action = ImportOutcome::Action::kRefused;
        return kExitUsage;
      }
      // A database there is refused before the input is read, when that
      // can be seen at once.
      if (!options_.replace && !holds_no_database(fs_))
        return refuse(database_refusal());
      if (!read_input()) return refused_input();
      warn_of_the_input();

      // One run at a time, as for zt-sort: two would delete each other's
      // temporaries.
      take_directory_lock(fs_);
      finish_earlier_replacement();
      refuse_temporaries_not_ours();
      for (std::string_view name : kDataFiles) {
        if (std::optional<std::string> why = linked_data_file(fs_, name))
          throw Refusal(*why);
      }
      const std::vector<std::string> there = database_files();
      if (!there.empty() && !options_.replace)
        throw Refusal(database_refusal());
      outcome_.replaced = !there.empty();
      // An input of no review is far more often a command before it that
      // failed (a jq filter with a typing error) than a wish to empty the
      // database.
      if (outcome_.replaced && reviews_.count == 0)
        throw Refusal(
            "the input holds no review, and importing it would empty the "
            "database; nothing was changed (zt-import replaces a database "
            "only with reviews)");
      hold_data_files();
      refuse_what_stops_the_replacement();
      build_latest_list();
      require_directory_lock(fs_);
      write_temporaries();
      refuse_files_made_meanwhile();
      for (const std::string& note : replacement_.commit()) say(note);
      files_.close_all();
      outcome_.action = ImportOutcome::Action::kImported;
      if (!options_.quiet) {
        say(plural(static_cast<std::size_t>(reviews_.count), "review",
                   "reviews") +
            " imported" + (outcome_.replaced ? ", the database replaced" : ""));
      }
      return kExitDone;
    } catch (const Refusal& refusal) {
      return refuse(refusal.message());
    } catch (const Failure& failure) {
      return fail(failure);
    }
  }

 private:
  void say(const std::string& text) {
    rt_.errors << kImportProgram.name << ": " << text << "\n";
  }

  int refuse(const std::string& text) {
    close_all_anyway();
    say(text);
    outcome_.action = ImportOutcome::Action::kRefused;
    return kExitFailed;
  }

  int fail(const Failure& failure) {
    close_all_anyway();
    const Replacement::Stage stage = replacement_.stage();
    std::optional<std::string> not_deleted;
    if (recovered_ && stage == Replacement::Stage::kPreparing) {
      try {
        replacement_.abandon();
      } catch (const Failure& second) {
        not_deleted = second.detail();
      }
    }
    std::string text =
        "Error " + std::to_string(failure.code()) + ": " + failure.detail();
    if (not_deleted) text += "; not deleted: " + *not_deleted;
    if (stage == Replacement::Stage::kCommitted) {
      text +=
          "; the imported files are complete, and the next run of "
          "zt-import, zt-sort or zt-fix finishes putting them in place";
    } else if (stage == Replacement::Stage::kPreparing) {
      text += "; nothing was changed";
    }
    say(text);
    outcome_.action = ImportOutcome::Action::kFailed;
    return kExitFailed;
  }

  void close_all_anyway() {
    try {
      files_.close_all();
    } catch (const Failure&) {
    }
  }

  // The input is not one of the files this run replaces or relies on.
  std::optional<std::string> input_refusal() {
    for (Input* in : {&input_, latest_input_}) {
      if (in == nullptr) continue;
      std::optional<FileId> id = in->identity();
      if (!id) continue;
      if (std::optional<std::string> file = directory_file_with_id(fs_, *id)) {
        return "the input (" + in->name() + ") is " + *file +
               " of the database directory, which the import would replace; "
               "nothing was imported";
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> database_files() {
    std::vector<std::string> found;
    const std::vector<std::string> entries = fs_.list();
    for (std::string_view name : kDataFiles) {
      if (std::optional<std::string> entry = find_entry(entries, name))
        found.push_back(*entry);
    }
    return found;
  }

  std::string database_refusal() {
    return "the directory holds a database already (" +
           name_list(database_files()) +
           "); nothing was changed (--replace replaces it)";
  }

  // ---------------------------------------------------- the input

  bool read_input() {
    const std::string source =
        latest_input_ == nullptr ? std::string() : input_.name() + ": ";
    try {
      if (options_.format == ImportFormat::kCsv) {
        read_csv_reviews(input_, reviews_, problems_, source);
      } else {
        read_json_reviews(input_, reviews_, problems_, source);
      }
      if (latest_input_ != nullptr) {
        latest_file_ =
            read_latest_file(*latest_input_, problems_, latest_input_->name());
      }
    } catch (const Failure& failure) {
      unreadable_ = failure.detail();
      return false;
    }
    outcome_.reviews = reviews_.count;
    if (!problems_.any()) check_latest_members();
    return !problems_.any();
  }

  // An entry number given twice among the reviews' latest members.
  void check_latest_members() {
    if (options_.format == ImportFormat::kCsv || latest_file_) return;
    std::map<std::int64_t, std::size_t> lines;
    for (const Reviews::Entry& e : reviews_.latest) {
      auto [it, fresh] = lines.try_emplace(e.entry, e.line);
      if (!fresh) {
        problems_.add("line " + std::to_string(e.line) + ": latest entry " +
                      std::to_string(e.entry) + " is given on line " +
                      std::to_string(it->second) +
                      " too (an entry points at one review)");
      }
    }
  }

  int refused_input() {
    if (unreadable_) {
      say("cannot read the input: " + *unreadable_ + "; nothing was imported");
      outcome_.action = ImportOutcome::Action::kFailed;
      return kExitUsage;
    }
    for (const std::string& p : problems_.shown()) say(p);
    if (problems_.count() > problems_.shown().size()) {
      say("and " +
          plural(problems_.count() - problems_.shown().size(), "problem",
                 "problems") +
          " more");
    }
    say(plural(problems_.count(), "problem", "problems") +
        " in the input; nothing was imported");
    outcome_.action = ImportOutcome::Action::kRefused;
    return kExitFailed;
  }

  void warn_of_the_input() {
    if (!reviews_.null_titles.empty()) {
      say(plural(reviews_.null_titles.size(), "review has", "reviews have") +
          " no title record (null, as for a short TITLE.ZTF): written as NUL "
          "bytes (" +
          lines_list(reviews_.null_titles) + ")");
    }
    if (!reviews_.null_indexes.empty()) {
      say(plural(reviews_.null_indexes.size(), "review has", "reviews have") +
          " no index record (null, as for a short INDEX.ZTF): written as NUL "
          "bytes (" +
          lines_list(reviews_.null_indexes) + ")");
    }
    if (reviews_.count > kMaxReviews) {
      say(std::to_string(reviews_.count) + " reviews: zt-sort sorts at most " +
          std::to_string(kMaxReviews) + " and will refuse these");
    }
  }

  // ---------------------------------------------------- the directory

  void finish_earlier_replacement() {
    Recovery done = recover(fs_, kImportProgram.name);
    std::string note = recovery_note(done);
    if (!note.empty()) say(note);
    for (const std::string& more : done.notes) say(more);
    recovered_ = true;
  }

  void refuse_temporaries_not_ours() {
    std::vector<std::string> refusals = foreign_temporaries(fs_, false);
    if (refusals.empty()) return;
    for (std::size_t i = 0; i + 1 < refusals.size(); ++i) say(refusals[i]);
    throw Refusal(refusals.back());
  }

  // The data files there are held for the rest of the run, read through
  // their handles and watched: the commit checks that they are still what
  // they were, and that no other program has them open.  Files that are
  // not there are not made.
  void hold_data_files() {
    const std::vector<std::string> entries = fs_.list();
    // Only a database that is there can have changed since the export.
    const bool compare =
        latest_file_ && outcome_.replaced && !options_.ignore_changes;
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < kDataFiles.size(); ++i) {
      const int number = kFirstNumber + static_cast<int>(i);
      std::optional<std::string> name = find_entry(entries, kDataFiles[i]);
      if (!name) {
        missing_[i] = true;
        if (compare && latest_file_->digests[i])
          changed.push_back(std::string(kDataFiles[i]) + " is gone");
        continue;
      }
      files_.open_data_file(number, *name, kRecordLengths[i]);
      refuse_if_held(fs_, files_.handle(number), files_.name(number));
      refuse_if_write_protected(fs_, files_.name(number), true);
      if (i == kLatest) read_existing_latest_list(number);
      DataSnapshot snapshot = files_.snapshot(number);
      if (compare) {
        const std::optional<FileDigest>& recorded = latest_file_->digests[i];
        const FileDigest now = snapshot.digest
                                   ? *snapshot.digest
                                   : digest_of(files_.handle(number));
        if (!recorded) {
          changed.push_back(*name + " is new");
        } else if (!(*recorded == now)) {
          changed.push_back(*name +
                            (recorded->length != now.length
                                 ? " holds " + std::to_string(now.length) +
                                       " bytes, not " +
                                       std::to_string(recorded->length)
                                 : " holds other bytes"));
        }
      }
      replacement_.watch(snapshot);
    }
    if (!changed.empty()) {
      throw Refusal(
          "the database changed since the export that " +
          latest_input_->name() + " records (" + name_list(changed) +
          "): the application saved something since; nothing was changed "
          "(export again and redo the changes, or --ignore-changes replaces "
          "it all the same)");
    }
  }

  // What a data file held open here holds, where the snapshot proved
  // instead that nobody wrote to it.
  FileDigest digest_of(FileSystem::Handle h) {
    constexpr std::size_t kPiece = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    Checksum sum;
    std::uint64_t length = 0;
    for (;;) {
      const std::size_t got = fs_.read_at(h, length, buffer.get(), kPiece);
      sum.add(buffer.get(), got);
      length += got;
      if (got < kPiece) break;
    }
    return {length, sum.value()};
  }

  // What would stop a rename over the four files, or a new one beside
  // them, seen before anything is written (a read-only medium, an
  // immutable file, a mount point, another user's file in a sticky
  // directory), as zt-sort sees it.
  void refuse_what_stops_the_replacement() {
    std::vector<std::string> targets;
    const std::vector<std::string> entries = fs_.list();
    for (std::string_view name : kDataFiles) {
      targets.push_back(find_entry(entries, name).value_or(std::string(name)));
    }
    refuse_what_stops_replacing(fs_, targets);
  }

  void read_existing_latest_list(int number) {
    const std::uint64_t length = files_.file_length(number);
    const std::int64_t whole =
        static_cast<std::int64_t>(length / kLatestLength);
    std::vector<FieldView> entry = files_.define_fields(number, kLatestWidths);
    for (std::int64_t e = 1; e <= whole; ++e) {
      files_.get_record(number, e);
      existing_latest_.push_back(std::string(entry[0].text()) +
                                 std::string(entry[1].text()));
    }
    if (length % kLatestLength != 0) {
      files_.get_record(number, whole + 1);
      existing_latest_.push_back(
          (std::string(entry[0].text()) + std::string(entry[1].text()))
              .substr(0, length % kLatestLength));
    }
    existing_reviews_ = static_cast<std::int64_t>(
        file_length(fs_, kReviewFile) / kReviewLength);
  }

  // ---------------------------------------------------- the latest list

  void build_latest_list() {
    latest_.clear();
    if (latest_file_) {
      std::vector<std::pair<std::string, std::optional<std::int64_t>>> list;
      for (const LatestFile::Entry& e : latest_file_->entries)
        list.push_back({e.bytes, e.partial ? std::nullopt : e.record});
      follow(list);
      if (options_.format == ImportFormat::kJsonLines) warn_of_other_members();
    } else if (options_.format == ImportFormat::kJsonLines) {
      rebuild_from_members();
    } else if (!existing_latest_.empty()) {
      // CSV: the list the directory holds, each entry following its review.
      std::vector<std::pair<std::string, std::optional<std::int64_t>>> list;
      for (const std::string& bytes : existing_latest_) {
        std::optional<std::int64_t> record;
        if (bytes.size() == static_cast<std::size_t>(kLatestLength)) {
          long long r =
              text_number(std::string_view(bytes).substr(kLatestTextWidth));
          if (r >= 1 && r <= existing_reviews_) record = r;
        }
        list.push_back({bytes, record});
      }
      follow(list);
    } else if (reviews_.any_latest) {
      say("the CSV's latest column gives entry numbers only: LATEST.ZTF is "
          "written empty (give --latest FILE from zt-export --latest, or "
          "--replace to keep the list the directory holds)");
    }
    outcome_.latest_entries =
        static_cast<std::int64_t>(latest_.size() / kLatestLength);
  }

  // Each entry that points at a review follows it to its new record; one
  // whose review is gone points at none.
  void follow(
      const std::vector<std::pair<std::string, std::optional<std::int64_t>>>&
          list) {
    std::size_t gone = 0;
    for (const auto& [bytes, record] : list) {
      if (!record) {
        latest_ += bytes;
        continue;
      }
      auto it = reviews_.by_record.find(*record);
      if (it == reviews_.by_record.end()) {
        latest_ += std::string(kLatestLength, ' ');
        ++gone;
        continue;
      }
      const std::int64_t position = it->second.first;
      latest_ += bytes.substr(0, kLatestTextWidth);
      latest_ += position == *record ? bytes.substr(kLatestTextWidth)
                                     : number_field(position);
    }
    if (gone != 0) {
      say(plural(gone, "latest entry points", "latest entries point") +
          " at a review the input no longer holds: written as spaces, "
          "pointing at no review");
    }
  }

  // The list given whole is what LATEST.ZTF gets; a review's latest member
  // edited to say otherwise would be lost without a word.
  void warn_of_other_members() {
    std::vector<std::size_t> lines;
    for (const Reviews::Entry& e : reviews_.latest) {
      const std::size_t at =
          static_cast<std::size_t>(e.entry - 1) * kLatestLength;
      const bool same =
          at + kLatestLength <= latest_.size() &&
          latest_.compare(at, kLatestTextWidth, e.text) == 0 &&
          text_number(std::string_view(latest_).substr(
              at + kLatestTextWidth, kLatestNumberWidth)) == e.position;
      if (!same && (lines.empty() || lines.back() != e.line))
        lines.push_back(e.line);
    }
    if (lines.empty()) return;
    say(plural(lines.size(), "review's latest member says",
               "reviews' latest members say") +
        " other than the whole list in " + latest_input_->name() +
        ", which is what LATEST.ZTF gets (" + lines_list(lines) +
        "): edit the list, or import without --latest to rebuild it from "
        "the members");
  }

  void rebuild_from_members() {
    std::int64_t highest = 0;
    for (const Reviews::Entry& e : reviews_.latest)
      highest = std::max(highest, e.entry);
    latest_.assign(static_cast<std::size_t>(highest) * kLatestLength, ' ');
    std::vector<bool> given(static_cast<std::size_t>(highest) + 1, false);
    for (const Reviews::Entry& e : reviews_.latest) {
      const std::size_t at =
          static_cast<std::size_t>(e.entry - 1) * kLatestLength;
      latest_.replace(at, kLatestTextWidth, e.text);
      latest_.replace(at + kLatestTextWidth, kLatestNumberWidth,
                      number_field(e.position));
      given[static_cast<std::size_t>(e.entry)] = true;
    }
    const std::size_t gaps = static_cast<std::size_t>(
        std::count(given.begin() + 1, given.end(), false));
    if (gaps != 0) {
      say(plural(gaps, "latest entry", "latest entries") + " between 1 and " +
          std::to_string(highest) +
          " given by no review: written as spaces, pointing at no review "
          "(an export without --latest leaves out the entries that pointed "
          "at none)");
    }
  }

  // ---------------------------------------------------- the writing

  void write_temporaries() {
    const std::vector<std::string> latest{latest_};
    Checksum latest_sum;
    latest_sum.add(latest_);
    const std::array<const Checksum*, 4> sums{
        &reviews_.sums[0], &reviews_.sums[1], &reviews_.sums[2], &latest_sum};
    const std::array<const std::vector<std::string>*, 4> contents{
        &reviews_.review, &reviews_.index, &reviews_.title, &latest};
    replacement_.begin();
    for (std::size_t i = 0; i < kTempFiles.size(); ++i) {
      const std::string temp(kTempFiles[i]);
      FileSystem::Handle h = fs_.open(temp, OpenMode::kCreateTemporary);
      replacement_.add(temp, kDataFiles[i]);
      replacement_.adopt(temp, h);
      if (missing_[i]) give_new_file_mode(h);
      // The pieces gathered into writes of about a megabyte each: the
      // index's and the titles' pieces are a few kilobytes.
      constexpr std::size_t kPiece = 1 << 20;
      std::uint64_t offset = 0;
      std::string gathered;
      auto write = [&](const char* data, std::size_t n) {
        fs_.write_at(h, offset, data, n);
        offset += n;
      };
      for (const std::string& bytes : *contents[i]) {
        // A piece of reviews is half a megabyte already: only the small
        // ones are copied together.
        if (bytes.size() < kPiece / 16 &&
            gathered.size() + bytes.size() <= kPiece) {
          gathered += bytes;
          continue;
        }
        if (!gathered.empty()) write(gathered.data(), gathered.size());
        gathered.clear();
        for (std::size_t at = 0; at < bytes.size(); at += kPiece)
          write(bytes.data() + at, std::min(kPiece, bytes.size() - at));
      }
      if (!gathered.empty()) write(gathered.data(), gathered.size());
      replacement_.adopt(temp, h, FileDigest{offset, sums[i]->value()});
    }
  }

  // A data file made anew gets the mode any new file gets here; one that
  // replaces another takes that one's at the commit.  Where the medium
  // keeps no modes of its own, what it shows stays.
  void give_new_file_mode(FileSystem::Handle h) {
    const unsigned mode = fs_.new_file_mode();
    try {
      if (fs_.info(h).mode != mode) fs_.set_mode(h, mode);
    } catch (const Failure&) {
    }
  }

  // A data file that was not there, and that another program made
  // meanwhile, would be lost under the new one.
  void refuse_files_made_meanwhile() {
    const std::vector<std::string> entries = fs_.list();
    for (std::size_t i = 0; i < kDataFiles.size(); ++i) {
      if (!missing_[i]) continue;
      if (std::optional<std::string> name =
              find_entry(entries, kDataFiles[i])) {
        replacement_.abandon();
        throw Refusal(*name + " was made by another program while " +
                      std::string(kImportProgram.name) +
                      " was running (is the application using the "
                      "database?); nothing was changed");
      }
    }
  }

  static constexpr int kFirstNumber = 5;
  static constexpr std::array<int, 4> kRecordLengths{
      kReviewLength, kIndexLength, kTitleLength, kLatestLength};

  Runtime& rt_;
  FileSystem& fs_;
  RecordFiles& files_;
  const ImportOptions& options_;
  Input& input_;
  Input* latest_input_;
  ImportOutcome& outcome_;
  Replacement replacement_;
  bool recovered_ = false;

  Reviews reviews_;
  Problems problems_;
  std::optional<std::string> unreadable_;
  std::optional<LatestFile> latest_file_;
  std::vector<std::string> existing_latest_;
  std::int64_t existing_reviews_ = 0;
  std::array<bool, 4> missing_{};
  std::string latest_;
};

}  // namespace

std::optional<std::string> directory_file_with_id(FileSystem& fs,
                                                  const FileId& id) {
  try {
    const std::vector<std::string> entries = fs.list();
    for (const std::string& name : own_file_names()) {
      std::optional<std::string> entry = find_entry(entries, name);
      if (!entry) continue;
      std::optional<FileInfo> info = fs.stat(*entry);
      if (info && info->id == id) return *entry;
    }
  } catch (const Failure&) {
    // The run reads the directory again, and says why it cannot.
  }
  return std::nullopt;
}

int run_import(Runtime& rt, const ImportOptions& options, Input& input,
               Input* latest, ImportOutcome* outcome) {
  ImportOutcome unused;
  return ImportProgram(rt, options, input, latest,
                       outcome != nullptr ? *outcome : unused)
      .run();
}

ImportDryRun dry_run_import(FileSystem& directory, const ImportOptions& options,
                            Input& input, Input* latest) {
  ImportDryRun dry;
  ImportOptions quiet = options;
  quiet.quiet = true;
  dry.run = run_dry(directory, [&](Runtime& rt) {
    return run_import(rt, quiet, input, latest, &dry.outcome);
  });
  return dry;
}

void print_dry_run(const ImportDryRun& dry, std::ostream& out) {
  const ImportOutcome& o = dry.outcome;
  // What the run would say, a line each: the warnings of an import, the
  // problems of a refused input.
  std::vector<std::string> said;
  {
    std::istringstream lines(dry.run.message);
    const std::string prefix = std::string(kImportProgram.name) + ": ";
    for (std::string line; std::getline(lines, line);) {
      if (line.compare(0, prefix.size(), prefix) == 0)
        line.erase(0, prefix.size());
      if (!line.empty()) said.push_back(line);
    }
  }
  out << kImportProgram.name << " ";
  switch (o.action) {
    case ImportOutcome::Action::kImported:
      out << "would import "
          << plural(static_cast<std::size_t>(o.reviews), "review", "reviews")
          << (o.replaced ? ", replacing the database" : " into new files")
          << "\n";
      for (const std::string& line : said) out << "  " << line << "\n";
      break;
    case ImportOutcome::Action::kRefused:
    case ImportOutcome::Action::kFailed: {
      const char* would = o.action == ImportOutcome::Action::kRefused
                              ? "would refuse"
                              : "would fail";
      if (said.size() == 1) {
        out << would << ": " << said.front() << "\n";
      } else {
        out << would << ":\n";
        for (const std::string& line : said) out << "  " << line << "\n";
      }
      break;
    }
  }
  print_changes(dry.run.changes, out, "  ");
  out << "exit status " << dry.run.status << "\n";
}

int import_main(Runtime& rt, const CommandLine& line) {
  ImportOptions options;
  options.format = line.value("--format") == "csv" ? ImportFormat::kCsv
                                                   : ImportFormat::kJsonLines;
  options.replace = line.has_flag("--replace");
  options.ignore_changes = line.has_flag("--ignore-changes");
  options.quiet = line.has_flag("--quiet");
  std::unique_ptr<Input> input, latest;
  std::optional<std::string> path = line.value("--input");
  if (path == "-") path.reset();  // standard input, as zt-export's - is
  try {
    input = open_input(path);
    if (std::optional<std::string> path = line.value("--latest"))
      latest = open_input(path);
  } catch (const Failure& failure) {
    rt.errors << kImportProgram.name
              << ": cannot read the input: " << failure.detail()
              << "; nothing was imported\n";
    return kExitUsage;
  }
  if (line.has_flag("--dry-run")) {
    ImportDryRun dry = dry_run_import(rt.fs, options, *input, latest.get());
    // A run that would import would also warn (entries filled in, records
    // of NUL bytes): those lines first, as the run would say them.
    if (dry.outcome.action == ImportOutcome::Action::kImported)
      rt.errors << dry.run.message;
    print_dry_run(dry, std::cout);
    return dry.run.status;
  }
  return run_import(rt, options, *input, latest.get());
}

}  // namespace zt
