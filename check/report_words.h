// The words of zt-check's two reports: what each fact of the examination
// (examine.h) is called.  The text report (text_report.h) and the JSON
// (json_report.h) both take their words from here, and nothing else does:
// the examination hands its facts up once, and the words are made of them
// here.
//
// Two kinds of name are given for a state: an English one, for a person
// (and, in the JSON, for the scripts that already read it), and a stable
// identifier of lower-case words joined by "_", for scripts, which never
// changes with the wording ("short", "made_up", "as_the_journal_leaves").
#ifndef ZT_CHECK_REPORT_WORDS_H_
#define ZT_CHECK_REPORT_WORDS_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "check/examine.h"

namespace zt {

// "1 record", "2 records".
std::string plural(std::uint64_t n, std::string_view one,
                   std::string_view many);

// A data file's state: "missing", "present", "short", "made up", ...
std::string_view state_name(FileFacts::State state);
std::string_view state_id(FileFacts::State state);
// What the text report's table adds after a file's numbers: "short, 2
// missing"; empty when there is nothing to add.
std::string state_note(const FileFacts& f);
// Why a file cannot be used.
std::string why_unusable(const FileFacts& f);

// The layout: "4.00", "3.00", "empty", "not clear", and as identifiers
// "current", "old", "empty", "not_clear"; and what the lengths show.
std::string_view layout_name(Layout layout);
std::string_view layout_id(Layout layout);
std::string layout_reason(const CheckReport& report);

// How the parallel files agree, or how they do not: "3 records each".
std::string parallel_detail(const CheckReport& report);

// Whose view of the data the report gives, and as an identifier.
std::string_view view_name(CheckReport::View view);
std::string_view view_id(CheckReport::View view);

// What the next run of either program does with the journal.
std::string journal_line(const RecoveryPlan& plan);
// What a leftover is, and what the next runs do with it.
std::string leftover_line(const Leftover& l);

// A forecast in a few words: "would rewrite the files keeping 3 reviews
// (the keys are out of order, 1 blank title to drop)".
std::string sort_line(const SortForecast& sort);
std::string fix_line(const FixForecast& fix);
// What the forecast would write or delete, one line each after `indent`,
// and for zt-sort the latest entries it would renumber.
void print_details(const SortForecast& sort, std::ostream& out,
                   std::string_view indent);
void print_details(const FixForecast& fix, std::ostream& out,
                   std::string_view indent);
// The forecast's action as the JSON gives it: "nothing", "rewrite",
// "recover", "refuse", "fail"; "convert", ...
std::string_view sort_action_id(SortForecast::Action action);
std::string_view fix_action_id(FixForecast::Action action);

// One problem of the report in words.
std::string problem_line(const CheckReport& report, const Problem& problem);

}  // namespace zt

#endif  // ZT_CHECK_REPORT_WORDS_H_
