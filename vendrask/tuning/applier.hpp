// Applies tuning suggestions (vendrask/tuning/analyzer.hpp) to a client's YAML files in the
// client folder <templates_root>/<client>/, either in place or through a review folder.
//
// In place, as a dry run unless asked otherwise:
//
//     auto statuses = apply_suggestions("acme", suggestions, "/srv/tenants", {.dry_run = false});
//     for (auto& [s, status] : statuses) ...   // "applied", "dry_run", "skipped: ...", "error: ..."
//
// Through a review folder (<client folder>/_suggested/ with a JSON report), then copied back
// after a person has looked at it:
//
//     auto written = write_suggestions_to_folder("acme", suggestions, "/srv/tenants");
//     // ... review written.suggested_folder ...
//     auto copied = replace_originals_with_suggested("acme", "/srv/tenants", {.remove_suggested_after = true});
//
// Edits: "add_triage_keyword" adds payload `keyword` (trimmed) to `keywords.<target_agent>`
// of the document (a list, or a mapping holding its own `keywords` list);
// "add_escalation_trigger" adds payload `trigger_phrase` (trimmed) to
// `triggers.explicit_request`. A value already present is not added twice. Other change
// types ("feedback_ensure_reclamacao" among them) are advice and edit nothing. Documents are
// read with the safe reader of vendrask/templates/manager.hpp and written anew with
// yaml_writer::dump_yaml: mapping order, texts, non-ASCII characters and the types that
// standard tags give (!!int 5 stays the number 5, !!str 5 the text "5") are kept; comments
// and layout are not. What the safe reader refuses is never rewritten: a file of several
// YAML documents, or one with a tag other than the standard ones (!custom,
// !!python/object:..., !!binary, ...), gets "error: <file>: ..." and stays byte for byte.
//
// Files: every write goes to its own temporary file beside the target
// (".<file>.<random>.tmp"), is flushed to disk (fsync) and then renamed over the target, so
// a crash leaves either the old or the new file (and at most the temporary file); a failed
// write removes its temporary file. A rewritten file keeps the permission bits of the file
// it replaces. In place, a ".bak" copy (content, permissions, times) is taken before every
// write when `backup` is set.
//
// Concurrent writers: a write in place (not a dry run) and a copy back hold an exclusive
// lock on "<file>.lock" beside the client file from reading it to replacing it, across
// threads and processes, so two calls on one file take turns and each edit lands on the
// other's result: "applied" means the edit is in the file. The lock file is removed when
// released. A writer that waits more than 30 s for the lock gets "error: cannot lock ...".
//
// Statuses: every outcome of one suggestion is a status text; one failing suggestion never
// stops the others. A `yaml_file` that is not one plain file name (empty, absolute, ".",
// "..", holding "/", "\" or NUL) gets "error: ..." and touches nothing.
//
// Errors thrown (the whole call fails): core::ValueError for an unsafe client key (as for
// the template loaders) or a `suggested_subdir` that is absolute or holds a ".." step;
// core::OSError when the review folder cannot be created, the report cannot be written or
// the review folder cannot be listed. Files already written stay.
// Threads: synchronous and blocking; any thread. Concurrent calls (threads or processes)
// on one client folder are coordinated per file as above; two review-folder runs into the
// same review folder are not (the last rename wins). Logging: none.
#pragma once

#include "core/json.hpp"
#include "vendrask/tuning/suggestions.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::tuning::applier {

using suggestions::Suggestion;

// Name of the report file in the review folder.
inline constexpr std::string_view REPORT_FILENAME = "_suggestions_report.json";
// Default review folder, relative to the client folder.
inline constexpr std::string_view DEFAULT_SUGGESTED_SUBDIR = "_suggested";

// One outcome of one suggestion.
using SuggestionStatus = std::pair<Suggestion, std::string>;

// ---------------------------------------------------------------------------------
// In place

struct ApplyOptions {
    bool dry_run = true;  // judge every suggestion, write nothing
    bool backup = true;   // copy the file to "<file>.bak" before each write
};

// Applies each suggestion on its own, in order, re-reading its file each time (so, when not a
// dry run, suggestions for one file build on each other's writes). Exactly one status per
// suggestion, in input order:
//   "error: folder not found"        the client folder is not a directory (every suggestion)
//   "skipped: file not found"        nothing exists at <client folder>/<yaml_file>
//   "error: invalid yaml structure"  the document is neither empty nor a mapping
//   "skipped: no change"             the change type edits no YAML
//   "dry_run"                        dry run, and the change type edits YAML
//   "applied"                        the edited document replaced the file
//   "error: <message>"               reading, parsing, editing, backing up or writing failed
std::vector<SuggestionStatus> apply_suggestions(std::string_view client, const std::vector<Suggestion>& suggestions,
                                                const std::filesystem::path& templates_root,
                                                ApplyOptions options = {});

// ---------------------------------------------------------------------------------
// Review folder

struct WriteResult {
    std::filesystem::path suggested_folder;   // <client folder>/<suggested_subdir>
    std::vector<std::string> written_files;   // file names written into it, in order
    std::filesystem::path report_path;        // <suggested_folder>/_suggestions_report.json
    // Outcomes grouped by file (files in order of first appearance); a suggestion whose
    // file fails after it was applied has "written" and then the "error: ..." entry.
    std::vector<SuggestionStatus> per_suggestion;
};

// Writes an edited copy of every client file that received at least one applied suggestion
// into the review folder (created when missing; earlier files stay unless rewritten), then the
// report (UTF-8 JSON, indent 2, created owner-only since it holds users' feedback):
//   {"generated_at": "<UTC ISO 8601>", "client": ..., "suggested_folder": ...,
//    "written_files": [...], "suggestions": [{"yaml_file", "agent_name", "change_type",
//    "reason", "payload"} for each "written" suggestion]}
// Statuses: "error: folder not found" (nothing is created), "skipped: file not found",
// "error: invalid yaml structure", "written", "skipped: no change", "error: <message>".
// The client's own files are not written unless `suggested_subdir` is empty (the review
// folder is then the client folder itself).
WriteResult write_suggestions_to_folder(std::string_view client, const std::vector<Suggestion>& suggestions,
                                        const std::filesystem::path& templates_root,
                                        std::string_view suggested_subdir = DEFAULT_SUGGESTED_SUBDIR);

struct ReplaceOptions {
    std::string suggested_subdir{DEFAULT_SUGGESTED_SUBDIR};
    bool remove_suggested_after = false;  // remove the review folder once every copy succeeded
};

struct ReplaceResult {
    std::vector<std::string> replaced_files;  // file names copied, in copy order
    std::vector<std::string> errors;          // "suggested folder not found", "<file>: <message>", ...
};

// Copies every regular file of the review folder whose name ends in ".yaml" or ".yml" (exact
// case; subfolders, symbolic links and the report stay) over the client's file of the same
// name, in directory order. A reviewed file that the safe reader refuses (several documents,
// an unknown tag, broken YAML, a top level that is not a mapping) is not copied: `errors`
// gets "<file>: <message>" and the client's file stays as it is. Each copy keeps content,
// permission bits and times and is staged through its own temporary file and an atomic
// rename, under the client file's lock, so a client file is never left half-written.
// With `remove_suggested_after`, the review folder is removed when at least one file was
// copied and none failed; when a copy failed it is kept (it still holds the reviewed edits
// that were not applied) and `errors` says so. The client folder itself is never removed.
ReplaceResult replace_originals_with_suggested(std::string_view client, const std::filesystem::path& templates_root,
                                               const ReplaceOptions& options = {});

namespace detail {

// The editors, on a loaded document (a JSON object); they edit it in place. Errors:
// core::TypeError for a payload value of the wrong kind, core::ValueError when the
// target's own `keywords` value cannot take the keyword.
void apply_add_triage_keyword(core::Json& data, const core::Json& payload);
void apply_add_escalation_trigger(core::Json& data, const core::Json& payload);

// Runs the editor of the suggestion's change type; true when the change type edits YAML
// (whether or not the document changed), false for any other change type.
bool apply_suggestion_to_data(core::Json& data, const Suggestion& suggestion);

// Why `yaml_file` cannot name a file in the client folder, or empty text when it can.
std::string unsafe_file_name(std::string_view yaml_file);

}  // namespace detail

}  // namespace vendrask::tuning::applier
