#include "export/export_program.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"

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
    "      --format=FORMAT  jsonl (JSON Lines, the default) or csv (RFC 4180,\n"
    "                       UTF-8 with a byte-order mark)\n"
    "      --output=FILE    write to FILE instead of standard output\n"
    "      --help           display this help and exit\n"
    "      --version        output version information and exit\n"
    "\n"
    "Exit status:\n"
    " 0  every review written\n"
    " 1  the data is not plainly in the 4.00 layout; nothing written\n"
    " 2  bad usage, DIR or a data file cannot be read, or the output cannot\n"
    "    be written\n",
    {},
    {{"--format", {"jsonl", "csv"}}, {"--output", {}}},
};

std::string export_refusal(const LayoutCheck& check,
                           std::string_view review_name,
                           std::string_view index_name) {
  // zt-sort's words, but for a partial record: zt-export has no
  // --drop-partial to offer.
  if (check.verdict != LayoutCheck::Verdict::kPartialRecord)
    return layout_refusal(check, review_name, index_name);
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
};

// A latest entry that points at a review.
struct LatestEntry {
  long long record;
  int entry;
  std::string text;
};

// Most of a body is padding: it is skipped eight spaces at a time.
std::string_view without_trailing_spaces(std::string_view text) {
  static constexpr char kSpaces[] = "        ";
  std::size_t end = text.size();
  while (end >= 8 && std::memcmp(text.data() + end - 8, kSpaces, 8) == 0)
    end -= 8;
  while (end > 0 && text[end - 1] == ' ') --end;
  return text.substr(0, end);
}

// The body: fields 10 to 24 as lines, each without its trailing spaces, and
// no empty lines at the end.
void body_of(std::string_view review, std::string& body) {
  body.clear();
  std::size_t kept = 0;
  for (int f = kFirstBodyField; f <= kReviewFieldCount; ++f) {
    std::string_view line = without_trailing_spaces(
        review.substr(kReviewOffsets[f - 1], kReviewWidths[f - 1]));
    if (f > kFirstBodyField) body += '\n';
    body += line;
    if (!line.empty()) kept = body.size();
  }
  body.resize(kept);
}

// A CSV field: quoted, quotes doubled, the text in UTF-8.
void append_csv_field(std::string& out, std::string_view bytes) {
  out += '"';
  for (std::size_t quote;
       (quote = bytes.find('"')) != std::string_view::npos;) {
    append_cp437_as_utf8(out, bytes.substr(0, quote));
    out += "\"\"";
    bytes.remove_prefix(quote + 1);
  }
  append_cp437_as_utf8(out, bytes);
  out += '"';
}

// A failure to write, kept apart from the failures to read.
struct OutputFailed {
  Failure failure;
};

class ExportProgram {
 public:
  ExportProgram(Runtime& rt, ExportFormat format, Output& out)
      : rt_(rt), fs_(rt.fs), format_(format), out_(out) {}

  int run() {
    LayoutCheck layout;
    try {
      // A run at work replaces the files one after the other: read now, the
      // reviews could come out with another review's index or title.
      if (fs_.directory_locked()) {
        rt_.errors << kExportProgram.name
                   << ": a zt-sort or zt-fix run is at work on this "
                      "directory; nothing was exported (run zt-export again "
                      "when it has ended)\n";
        out_.abandon();
        return kExitFailed;
      }
      find_data_files();
      layout =
          check_current_layout(files_[kReview].bytes, files_[kIndex].bytes);
      if (!layout.works()) return refuse(layout);
      warn_of_short_files(layout.records);
      read_latest_list();
      write_reviews(layout.records);
      finish_output();
    } catch (const OutputFailed& failed) {
      return fail("cannot write the output", failed.failure);
    } catch (const Failure& failure) {
      return fail("cannot read the database", failure);
    }
    return kExitDone;
  }

 private:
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
    }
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

  // Entries 1 to 10, read as zt-sort reads them: bytes past the end of the
  // list read as NUL, and so point at no review.
  void read_latest_list() {
    SequentialReader reader(fs_, files_[kLatest].name);
    for (int e = 1; e <= kLatestEntries; ++e) {
      std::string_view entry = reader.next(kLatestLength);
      long long record = text_number(entry.substr(kLatestTextWidth));
      if (record >= 1) {
        latest_.push_back(
            {record, e, std::string(entry.substr(0, kLatestTextWidth))});
      }
    }
    reader.finish();
  }

  void write_reviews(std::uint64_t reviews) {
    SequentialReader review(fs_, files_[kReview].name);
    SequentialReader index(fs_, files_[kIndex].name);
    SequentialReader title(fs_, files_[kTitle].name);
    if (format_ == ExportFormat::kCsv) csv_header();
    for (std::uint64_t r = 1; r <= reviews; ++r) {
      Review row{r,
                 review.next(kReviewLength),
                 index.next(kIndexLength),
                 title.next(kTitleLength),
                 r <= index_records_,
                 r <= title_records_};
      if (format_ == ExportFormat::kCsv) {
        csv_row(row);
      } else {
        json_line(row);
      }
      if (buffer_.size() >= kOutputPiece) emit();
    }
    review.finish();
    index.finish();
    title.finish();
  }

  struct Review {
    std::uint64_t record;
    std::string_view bytes, index, title;
    bool has_index, has_title;
  };

  void json_line(const Review& row) {
    static const std::vector<std::string> kMembers = [] {
      std::vector<std::string> members;
      for (const std::string& name : column_names())
        members.push_back(",\"" + name + "\":");
      members.front().erase(0, 1);
      return members;
    }();
    std::string& out = buffer_;
    std::size_t column = 0;
    auto member = [&] { out += kMembers[column++]; };
    auto text_or_null = [&](std::string_view bytes, bool present) {
      member();
      if (present) {
        append_json_string(out, bytes);
      } else {
        out += "null";
      }
    };
    out += '{';
    member();
    out += std::to_string(row.record);
    text_or_null(row.title, row.has_title);
    for (int f = 0; f < kReviewFieldCount; ++f)
      text_or_null(row.bytes.substr(kReviewOffsets[f], kReviewWidths[f]), true);
    for (int f = 0; f < kIndexFieldCount; ++f)
      text_or_null(row.index.substr(kIndexOffsets[f], kIndexWidths[f]),
                   row.has_index);
    body_of(row.bytes, body_);
    text_or_null(body_, true);
    member();
    out += '[';
    bool first = true;
    for (const LatestEntry& entry : latest_) {
      if (entry.record != static_cast<long long>(row.record)) continue;
      out += first ? "{\"entry\":" : ",{\"entry\":";
      out += std::to_string(entry.entry);
      out += ",\"text\":";
      append_json_string(out, entry.text);
      out += '}';
      first = false;
    }
    out += "]}\n";
  }

  void csv_header() {
    // The byte-order mark tells spreadsheet programs that this is UTF-8.
    buffer_ += "\xef\xbb\xbf";
    bool first = true;
    for (const std::string& name : column_names()) {
      if (!first) buffer_ += ',';
      buffer_ += name;
      first = false;
    }
    buffer_ += "\r\n";
  }

  void csv_row(const Review& row) {
    std::string& out = buffer_;
    auto field = [&](std::string_view bytes, bool present) {
      out += ',';
      if (present) append_csv_field(out, bytes);
    };
    out += std::to_string(row.record);
    field(row.title, row.has_title);
    for (int f = 0; f < kReviewFieldCount; ++f)
      field(row.bytes.substr(kReviewOffsets[f], kReviewWidths[f]), true);
    for (int f = 0; f < kIndexFieldCount; ++f)
      field(row.index.substr(kIndexOffsets[f], kIndexWidths[f]), row.has_index);
    body_of(row.bytes, body_);
    field(body_, true);
    std::string entries;
    for (const LatestEntry& entry : latest_) {
      if (entry.record != static_cast<long long>(row.record)) continue;
      if (!entries.empty()) entries += ' ';
      entries += std::to_string(entry.entry);
    }
    field(entries, true);
    out += "\r\n";
  }

  void emit() {
    try {
      out_.write(buffer_);
    } catch (const Failure& failure) {
      throw OutputFailed{failure};
    }
    buffer_.clear();
  }

  void finish_output() {
    emit();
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
  std::array<DataFile, 4> files_;
  std::uint64_t index_records_ = 0, title_records_ = 0;
  std::vector<LatestEntry> latest_;
  std::string buffer_;  // output not yet written
  std::string body_;
};

}  // namespace

int run_export(Runtime& rt, ExportFormat format, Output& out) {
  return ExportProgram(rt, format, out).run();
}

int export_main(Runtime& rt, const CommandLine& line) {
  ExportFormat format = line.value("--format") == "csv"
                            ? ExportFormat::kCsv
                            : ExportFormat::kJsonLines;
  std::optional<std::string> path = line.value("--output");
  if (path && lies_in_directory(*path, line.directory)) {
    rt.errors << kExportProgram.name << ": the output '" << *path
              << "' would be in the database directory '" << line.directory
              << "', which is only read; nothing was exported\n";
    return kExitUsage;
  }
  std::unique_ptr<Output> out = open_output(path);
  return run_export(rt, format, *out);
}

}  // namespace zt
