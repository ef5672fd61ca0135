#include "check/json_report.h"

#include <vector>

#include "check/report_words.h"

namespace zt {

namespace {

// Writes one JSON value, with two-space indentation.  The caller pairs the
// begin and end calls; key() comes before each member of an object.
class JsonWriter {
 public:
  // Keeps a reference, so the stream must outlive the writer.
  explicit JsonWriter(std::ostream& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Setting after_key_ last makes the next value, or opening bracket, stay on this line without a
  // comma.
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
  // For values that may be negative; through number() a -1 would wrap to a huge unsigned value.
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
  // Runs before every key and value. For an object with members a and b, key a clears the flag in
  // first_ and starts a line, its value finds after_key_ set and adds nothing, and key b writes a
  // comma first. The outermost value has no bracket around it and gets neither comma nor line
  // break.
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
  // The separator comes before the push, because the bracket is itself a member of the enclosing
  // level.
  void open(char bracket) {
    separate();
    out_ << bracket;
    first_.push_back(true);
  }
  // Needs an open bracket, since back() on an empty vector is undefined. The pop comes before
  // newline() so that the closing bracket lines up with its parent's members. An empty list stays
  // on one line as [], and closing the outermost bracket ends the output with a line break.
  void close(char bracket) {
    bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline();
    out_ << bracket;
    if (first_.empty()) out_ << '\n';
  }
  void newline() { out_ << '\n' << std::string(2 * first_.size(), ' '); }
  // Adds no quotation marks itself: json_string has to supply them along with the escapes.
  void quoted(std::string_view text) { out_ << json_string(text); }

  std::ostream& out_;
  std::vector<bool> first_;  // per open bracket: no member written yet
  bool after_key_ = false;
};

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
    case RecoveryPlan::Action::kRefuse:
      return "refused";
  }
  return "";
}

void json_file(JsonWriter& json, const FileFacts& f) {
  json.begin_object();
  json.key("present");
  json.boolean(f.present());
  json.key("state");
  json.string(state_name(f.state));
  json.key("state_id");
  json.string(state_id(f.state));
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
  json.key("missing_records");
  json.number(f.missing_records);
  json.key("made_up_records");
  json.number(f.made_up_records);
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
    // Deletion is tested first, so a file that existed and is gone after the run reads "delete",
    // not "write".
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
  json.key("layout_id");
  json.string(layout_id(report.layout));
  json.key("layout_reason");
  json.string(layout_reason(report));
  json.key("reviews");
  json.number(report.reviews);

  json.key("parallel");
  json.begin_object();
  json.key("agree");
  json.boolean(report.parallel_agree);
  json.key("detail");
  json.string(parallel_detail(report));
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
  json.string(sort_action_id(report.sort.action));
  json.key("keeps");
  json.number(report.sort.keeps);
  json.key("reason");
  json.string(report.sort.reason);
  json.key("refusals");
  json.begin_array();
  for (const std::string& refusal : report.sort.refusals) json.string(refusal);
  json.end_array();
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
  json.string(fix_action_id(report.fix.action));
  json.key("records");
  json.number(report.fix.records);
  json.key("reason");
  json.string(report.fix.reason);
  json.key("refusals");
  json.begin_array();
  for (const std::string& refusal : report.fix.refusals) json.string(refusal);
  json.end_array();
  json_dry_run(json, report.fix.dry.run);
  json.end_object();

  json.key("journal");
  json.begin_object();
  json.key("state");
  json.string(journal_state(report.journal));
  json.key("next_run");
  json.string(journal_line(report.journal));
  json.end_object();
  json.key("view");
  json.string(view_name(report.view));
  json.key("view_id");
  json.string(view_id(report.view));
  json.key("view_reason");
  json.string(report.view_reason);
  json.key("locked");
  json.boolean(report.locked());
  json.key("lock");
  json.string(report.lock == LockState::kHeld      ? "held"
              : report.lock == LockState::kUnknown ? "unknown"
                                                   : "free");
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
    json.key("not_ours");
    json.boolean(l.not_ours);
    if (l.not_ours) {
      json.key("advice");
      json.string(l.advice);
    }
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
      json.key("partial");
      json.boolean(entry.partial);
      json.key("bytes");
      json.number(entry.bytes);
      json.key("text");
      json.string(entry.text);
      json.key("number_field");
      json.string(entry.number_field);
      json.key("record");
      if (entry.partial) {
        json.null();  // points at no review
      } else {
        json.signed_number(entry.record);
      }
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
  for (const Problem& problem : report.problems)
    json.string(problem_line(report, problem));
  json.end_array();
  json.key("status");
  json.number(report.status());
  json.end_object();
}

}  // namespace zt
