#include "check/report_words.h"

#include <vector>

#include "common/records.h"

namespace zt {

std::string plural(std::uint64_t n, std::string_view one,
                   std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// ----------------------------------------------------------- the files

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
    case FileFacts::State::kShort:
      return "short";
    case FileFacts::State::kMadeUp:
      return "made up";
  }
  return {};
}

std::string_view state_id(FileFacts::State state) {
  switch (state) {
    case FileFacts::State::kMissing:
      return "missing";
    case FileFacts::State::kPresent:
      return "present";
    case FileFacts::State::kNotRegular:
      return "not_regular";
    case FileFacts::State::kLink:
      return "link";
    case FileFacts::State::kAmbiguous:
      return "ambiguous";
    case FileFacts::State::kShort:
      return "short";
    case FileFacts::State::kMadeUp:
      return "made_up";
  }
  return {};
}

std::string state_note(const FileFacts& f) {
  std::string note;
  if (f.state == FileFacts::State::kShort)
    note = "short, " + std::to_string(f.missing_records) + " missing";
  if (f.made_up_records != 0) {
    if (!note.empty()) note += "; ";
    note += "made up: " + std::to_string(f.made_up_records) + " of NUL bytes";
  }
  return note;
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

// ---------------------------------------------------------- the layout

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

std::string_view layout_id(Layout layout) {
  switch (layout) {
    case Layout::kEmpty:
      return "empty";
    case Layout::kCurrent:
      return "current";
    case Layout::kOld:
      return "old";
    case Layout::kNotClear:
      return "not_clear";
  }
  return {};
}

namespace {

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

}  // namespace

std::string layout_reason(const CheckReport& report) {
  const FileFacts& review = report.review();
  const FileFacts& index = report.index();
  for (const FileFacts* f : {&review, &index}) {
    if (!usable(*f)) return why_unusable(*f);
  }
  auto both = [&](int review_length, int index_length) {
    return "REVIEW.ZTF and INDEX.ZTF hold " +
           plural(review.bytes / review_length, "record", "records") +
           " each, of " + std::to_string(review_length) + " and " +
           std::to_string(index_length) + " bytes";
  };
  switch (report.layout) {
    case Layout::kEmpty:
      return "REVIEW.ZTF and INDEX.ZTF hold no record";
    case Layout::kCurrent:
      return both(kReviewLength, kIndexLength);
    case Layout::kOld:
      return both(kOldReviewLength, kOldIndexLength);
    case Layout::kNotClear:
      break;
  }
  return "REVIEW.ZTF holds " + whole_records(review) + ", INDEX.ZTF " +
         whole_records(index);
}

std::string parallel_detail(const CheckReport& report) {
  const std::array<const FileFacts*, 3> files = {
      &report.review(), &report.index(), &report.title()};
  for (const FileFacts* f : files) {
    if (!usable(*f)) return why_unusable(*f);
  }
  if (report.parallel_agree) {
    return plural(records_in(report.review(), report.layout), "record",
                  "records") +
           " each";
  }
  std::string detail = "REVIEW.ZTF, INDEX.ZTF and TITLE.ZTF hold ";
  for (std::size_t i = 0; i < files.size(); ++i) {
    detail += i == 0 ? "" : i + 1 == files.size() ? " and " : ", ";
    detail += std::to_string(records_in(*files[i], report.layout));
    const std::uint64_t partial = partial_in(*files[i], report.layout);
    if (partial != 0) detail += " (+" + std::to_string(partial) + " bytes)";
  }
  return detail + " records";
}

std::string_view view_name(CheckReport::View view) {
  switch (view) {
    case CheckReport::View::kAsTheyAre:
      return "as they are";
    case CheckReport::View::kAsTheJournalLeaves:
      return "as the journal leaves them";
    case CheckReport::View::kCannotTell:
      return "cannot tell";
  }
  return {};
}

std::string_view view_id(CheckReport::View view) {
  switch (view) {
    case CheckReport::View::kAsTheyAre:
      return "as_they_are";
    case CheckReport::View::kAsTheJournalLeaves:
      return "as_the_journal_leaves";
    case CheckReport::View::kCannotTell:
      return "cannot_tell";
  }
  return {};
}

// ------------------------------------------------ journal and leftovers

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

// ----------------------------------------------------------- forecasts

std::string sort_line(const SortForecast& sort) {
  switch (sort.action) {
    case SortForecast::Action::kNothing:
      return "nothing to do: " + sort.reason;
    case SortForecast::Action::kRecover:
      return "would finish the replacement cut short (see Journal), then "
             "nothing to do: " +
             sort.reason;
    case SortForecast::Action::kRewrite:
      return "would rewrite the files keeping " +
             plural(sort.keeps, "review", "reviews") + " (" + sort.reason + ")";
    case SortForecast::Action::kRefuse:
      return sort.refusals.size() > 1
                 ? "would refuse, on " +
                       plural(sort.refusals.size(), "count", "counts") + ":"
                 : "would refuse: " + sort.reason;
    case SortForecast::Action::kFail:
      return "would fail: " + sort.reason;
  }
  return {};
}

std::string fix_line(const FixForecast& fix) {
  switch (fix.action) {
    case FixForecast::Action::kConvert:
      return "would convert " + plural(fix.records, "review", "reviews") +
             " to the 4.00 layout";
    case FixForecast::Action::kNothing:
      return "nothing to do: " + fix.reason;
    case FixForecast::Action::kRefuse:
      return fix.refusals.size() > 1
                 ? "would refuse, on " +
                       plural(fix.refusals.size(), "count", "counts") + ":"
                 : "would refuse: " + fix.reason;
    case FixForecast::Action::kFail:
      return "would fail: " + fix.reason;
  }
  return {};
}

namespace {

// Refusals on lines of their own, when there is more than one.
void print_refusals(const std::vector<std::string>& refusals, std::ostream& out,
                    std::string_view indent) {
  if (refusals.size() < 2) return;
  for (const std::string& refusal : refusals) out << indent << refusal << "\n";
}

}  // namespace

void print_details(const SortForecast& sort, std::ostream& out,
                   std::string_view indent) {
  if (sort.action == SortForecast::Action::kRefuse)
    print_refusals(sort.refusals, out, indent);
  print_changes(sort.dry.run.changes, out, indent);
  for (const SortOutcome::Renumbered& r : sort.dry.outcome.renumbered) {
    out << indent << kLatestFile << " entry " << r.entry << ": record "
        << r.from << " would become record " << r.to << "\n";
  }
}

void print_details(const FixForecast& fix, std::ostream& out,
                   std::string_view indent) {
  if (fix.action == FixForecast::Action::kRefuse)
    print_refusals(fix.refusals, out, indent);
  print_changes(fix.dry.run.changes, out, indent);
}

std::string_view sort_action_id(SortForecast::Action action) {
  switch (action) {
    case SortForecast::Action::kNothing:
      return "nothing";
    case SortForecast::Action::kRewrite:
      return "rewrite";
    case SortForecast::Action::kRecover:
      return "recover";
    case SortForecast::Action::kRefuse:
      return "refuse";
    case SortForecast::Action::kFail:
      return "fail";
  }
  return {};
}

std::string_view fix_action_id(FixForecast::Action action) {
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

// ------------------------------------------------------------ problems

std::string problem_line(const CheckReport& report, const Problem& problem) {
  using Kind = Problem::Kind;
  const FileFacts& f = report.files[problem.index % report.files.size()];
  switch (problem.kind) {
    case Kind::kAtWork:
      return "a zt-sort or zt-fix run is at work on this directory now: no "
             "data file was read (run zt-check again when it has ended)";
    case Kind::kJournal:
      return journal_line(report.journal);
    case Kind::kNoDatabase:
      return std::string(kNoDatabase);
    case Kind::kUnusable:
      return why_unusable(f);
    case Kind::kOldLayout:
      return "the data is in the 3.00 layout: run zt-fix once";
    case Kind::kLayoutNotClear:
      return "the layout is not clear: " + layout_reason(report);
    case Kind::kHardLinks:
      return std::string(f.file) + ": " + f.names.front() + " has " +
             std::to_string(f.links) +
             " names (hard links); the programs refuse it";
    case Kind::kLeftover:
      return leftover_line(report.leftovers.at(problem.index));
    case Kind::kParallel:
      return "the parallel files disagree: " + parallel_detail(report);
    case Kind::kShort:
      return std::string(f.file) + " is short: " +
             plural(records_in(f, report.layout), "record", "records") +
             " for the " + plural(report.reviews, "review", "reviews") +
             "; zt-sort and zt-fix write the " +
             std::to_string(f.missing_records) +
             " missing as NUL bytes (restore " + std::string(f.file) +
             " from a copy to keep the real ones)";
    case Kind::kMadeUp:
      return std::string(f.file) + " is made up in part: " +
             plural(f.made_up_records, "record holds", "records hold") +
             " only NUL bytes (the first is record " +
             std::to_string(f.first_made_up) +
             "), as a run over a short file leaves them; restore them from a "
             "copy";
    case Kind::kSortRewrites:
      return "zt-sort would rewrite the files: " + report.sort.reason;
    case Kind::kSortFails:
      return "zt-sort would fail: " + report.sort.reason;
    case Kind::kSortRefuses:
      return "zt-sort would refuse: " +
             (problem.index < report.sort.refusals.size()
                  ? report.sort.refusals[problem.index]
                  : report.sort.reason);
  }
  return {};
}

}  // namespace zt
