#include "check/text_report.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "check/report_words.h"
#include "common/records.h"

namespace zt {

namespace {

// The text padded with spaces to `columns` characters (UTF-8 ones count
// once), as setw would pad ASCII.
std::string padded_to(std::string text, std::size_t columns) {
  // UTF-8 continuation bytes have the top bits 10, so skipping them counts one per character: a
  // two-byte letter adds 1, not 2. Text already as wide as the column comes back whole, pushing
  // the rest of its line to the right.
  std::size_t characters = std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  });
  if (characters < columns) text.append(columns - characters, ' ');
  return text;
}

std::string trimmed(std::string_view text) {
  // Only trailing spaces go. Leading ones must stay, because latest_line right-aligns its entry
  // number with them. Empty or all-blank text gives npos and becomes an empty string.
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
    case FileFacts::State::kShort:
    case FileFacts::State::kMadeUp:
      line << f.names.front();
      break;
  }
  line << std::right << std::setw(9) << f.bytes << std::setw(9) << f.records()
       << std::setw(9) << f.partial_bytes();
  const std::string note = state_note(f);
  if (f.old_record_length != 0) {
    line << std::setw(14) << f.old_records() << std::setw(9)
         << f.old_partial_bytes();
  } else if (!note.empty()) {
    line << std::string(23, ' ');
  }
  if (!note.empty()) line << "  " << note;
  return line.str();
}

std::string order_line(const CheckReport& report) {
  // The order of the tests matters: a claim about the keys is made only for a usable title file
  // with at least one review.
  if (!usable(report.title()))
    return "not examined: " + why_unusable(report.title());
  if (report.reviews == 0) return "no review";
  return std::string(report.keys_in_order ? "keys in order"
                                          : "keys out of order") +
         ", " + plural(report.blank_titles, "blank title", "blank titles");
}

std::string latest_line(const LatestFacts& entry, TerminalCharset charset) {
  // Both branches fill 35 columns after the number, 14 + 21 or 7 + 7 + 21, so the entry's own text
  // starts in the same column either way.
  std::ostringstream line;
  line << std::right << std::setw(4) << entry.entry << "  ";
  if (entry.partial) {
    // Its length is the file's partial bytes, in the table above.
    line << std::left << std::setw(14) << "partial" << std::setw(21)
         << "points at no review";
  } else {
    line << "record " << std::left << std::setw(7) << entry.record
         << padded_to(entry.title
                          ? "\"" + for_terminal(*entry.title, charset) + "\""
                          : std::string("points at no review"),
                      21);
  }
  // Enough of the entry's own text to tell the entries apart.
  constexpr std::size_t kTextShown = 28;
  // Trimmed before measuring, so that blank padding does not bring on the dots. A text of 30 bytes
  // becomes its first 25 and "...", 28 in all. The cut falls before the conversion, while a
  // character is still one byte, so it cannot split a UTF-8 sequence.
  std::string text = trimmed(entry.text);
  if (text.size() > kTextShown) text = text.substr(0, kTextShown - 3) + "...";
  line << for_terminal(text, charset);
  // Takes off the column padding that is left at the end when the entry's text is blank.
  return trimmed(line.str());
}

}  // namespace

void print_report(const CheckReport& report, std::ostream& out,
                  TerminalCharset charset) {
  constexpr int kLabel = 13;
  auto label = [&](std::string_view name) {
    out << std::left << std::setw(kLabel) << name;
  };
  if (report.locked()) {
    // The listing alone: no file was looked at.
    out << std::left << std::setw(12) << "File"
        << "Found as\n";
    for (const FileFacts& f : report.files) {
      out << std::left << std::setw(12) << f.file
          << (f.names.empty() ? std::string("missing") : name_list(f.names))
          << "\n";
    }
    out << "\n";
    label("Lock");
    out << "held: a zt-sort or zt-fix run is at work on this directory now; "
           "no data file was read\n";
    for (const Leftover& l : report.leftovers) {
      label("Temporary");
      out << l.name << "\n";
    }
    out << "\nNeeds attention:\n";
    for (const Problem& problem : report.problems)
      out << "  " << for_terminal(problem_line(report, problem), charset)
          << "\n";
    return;
  }
  switch (report.view) {
    case CheckReport::View::kAsTheyAre:
      break;
    case CheckReport::View::kAsTheJournalLeaves:
      out << "As the next run will leave them, once it has finished the "
             "replacement cut short (see Journal):\n";
      break;
    case CheckReport::View::kCannotTell:
      out << "As they are now, which may not be as they belong together: "
          << for_terminal(report.view_reason, charset) << "\n";
      break;
  }
  out << std::left << std::setw(12) << "File" << std::setw(12) << "Found as"
      << std::right << std::setw(9) << "Bytes" << std::setw(9) << "Records"
      << std::setw(9) << "Partial" << std::setw(14) << "3.00 records"
      << std::setw(9) << "Partial"
      << "\n";
  for (const FileFacts& f : report.files) out << file_line(f) << "\n";
  out << "\n";
  label("Layout");
  out << layout_name(report.layout) << ": " << layout_reason(report) << "\n";
  label("Parallel");
  out << (report.parallel_agree ? "agree: " : "disagree: ")
      << parallel_detail(report) << "\n";
  label("Order");
  out << order_line(report) << "\n";
  label("Journal");
  out << for_terminal(journal_line(report.journal), charset) << "\n";
  label("Lock");
  out << (report.lock != LockState::kUnknown
              ? "free: no run is at work on this directory"
          : report.lock_trouble.empty()
              ? "unknown: this file system cannot tell whether a run is at "
                "work (it keeps no locks)"
              : "unknown: " + for_terminal(report.lock_trouble, charset))
      << "\n";
  for (const Leftover& l : report.leftovers) {
    label("Leftover");
    out << for_terminal(leftover_line(l), charset) << "\n";
  }
  label("zt-sort");
  out << for_terminal(sort_line(report.sort), charset) << "\n";
  print_details(report.sort, out, std::string(kLabel + 2, ' '));
  label("zt-fix");
  out << for_terminal(fix_line(report.fix), charset) << "\n";
  print_details(report.fix, out, std::string(kLabel + 2, ' '));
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
  for (const Problem& problem : report.problems) {
    out << "  " << for_terminal(problem_line(report, problem), charset) << "\n";
  }
}

}  // namespace zt
