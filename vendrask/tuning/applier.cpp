/*
 * Brings suggestions into a client's YAML files in three ways: editing in place, writing edited
 * copies and a report into a review folder, or copying reviewed files back. The first two read a
 * file whole, parse it, edit the parsed document, dump it and swap it in by rename; the third
 * checks that the reviewed file parses and then copies its bytes. In-place edits and the copy back
 * hold a lock beside the client file while they write it. A bad client key or review subfolder
 * throws, while trouble with a single file becomes a status or error text.
 */
#include "vendrask/tuning/applier.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fileio.hpp"
#include "core/pytext.hpp"
#include "vendrask/templates/manager.hpp"
#include "vendrask/tuning/yaml_writer.hpp"
#include "vendrask/utils/journix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

namespace vendrask::tuning::applier {

namespace fs = std::filesystem;
namespace pytext = core::pytext;
using core::Json;

namespace {

// ---------------------------------------------------------------------------------
// Values

bool is_empty(const Json* value) { return value == nullptr || !pytext::is_set(*value); }

// The pointer refers into `object`, so do not keep it across a change to that object. A value that
// is not a mapping gives null, like a missing key.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

using suggestions::detail::json_kind;

// A payload text: empty when missing or empty; any other kind is a TypeError.
std::string payload_text(const Json& payload, const char* key) {
    const Json* value = member(payload, key);
    if (is_empty(value)) return {};
    if (!value->is_string()) {
        throw core::TypeError(std::string("payload '") + key + "' must be a text, not " + json_kind(*value));
    }
    return value->get<std::string>();
}

// Compares whole texts with case; items of other kinds, such as a number in a hand-written list,
// are passed over. `list` must be an array.
bool list_holds(const Json& list, const std::string& text) {
    return std::any_of(list.begin(), list.end(),
                       [&](const Json& item) { return item.is_string() && item.get_ref<const std::string&>() == text; });
}

// ---------------------------------------------------------------------------------
// Files

[[noreturn]] void throw_os(const std::string& what, const fs::path& path, int err) {
    // Takes the error code as an argument, so building the message cannot overwrite it, and codes
    // returned by core functions can be passed the same way.
    throw core::OSError(what + " " + path.string() + ": " + std::strerror(err));
}

// Owns one descriptor and cannot be copied, so it is closed once. The destructor ignores a failed
// close; a writer has to call close() to hear of it.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes and reports a failed close (a late write error).
    void close(const fs::path& path) {
        int fd = fd_;
        // Cleared before the close, so that the destructor does not close the same number again
        // when throw_os unwinds; by then it could belong to another file.
        fd_ = -1;
        if (::close(fd) != 0) throw_os("cannot write", path, errno);
    }

private:
    int fd_;
};

void write_all(int fd, std::string_view data, const fs::path& path) {
    if (const int err = core::write_all(fd, data); err != 0) throw_os("cannot write", path, err);
}

// Appends to the full name: triage_config.yaml with ".bak" becomes triage_config.yaml.bak, where
// replace_extension would drop ".yaml".
fs::path sibling(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

// A whole file as it stands, with its status (permission bits and times).
struct FileContent {
    std::string bytes;
    struct stat st {};
};

// Reads `path` whole; a file larger than the YAML reader takes is refused, and so is
// anything but a regular file (opened without blocking, so a FIFO cannot stall the call).
FileContent read_whole(const fs::path& path) {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) throw_os("cannot read", path, errno);
    FileContent file;
    // Asks the open descriptor, not the path, so type and size belong to the very file that is
    // read even when a rename swaps the path meanwhile. The size is checked before any bytes are
    // loaded.
    if (::fstat(in.get(), &file.st) != 0) throw_os("cannot read", path, errno);
    if (!S_ISREG(file.st.st_mode)) throw core::OSError("cannot read " + path.string() + ": not a regular file");
    if (static_cast<std::uintmax_t>(file.st.st_size) > templates::manager::MAX_YAML_BYTES) {
        throw core::OSError(path.string() + " is larger than " + std::to_string(templates::manager::MAX_YAML_BYTES) +
                            " bytes");
    }
    if (const int err = core::read_to_end(in.get(), file.bytes); err != 0) throw_os("cannot read", path, err);
    return file;
}

// Puts `text` in the place of `target` (core::replace_file: its own temporary file beside
// it, flushed, then one rename). The new file gets `mode` (default: the bits of the file it
// replaces, else 0666 less the umask) and, when given, the times.
void replace_atomically(const fs::path& target, std::string_view text, std::optional<mode_t> mode = std::nullopt,
                        std::optional<std::array<struct timespec, 2>> times = std::nullopt) {
    if (const core::FileFailure failure = core::replace_file(target, text, {.mode = mode, .times = times})) {
        throw_os(failure.path == target ? "cannot replace" : "cannot write", failure.path, failure.error);
    }
}

// A copy of `file` over `to`, with the permission bits and the access and modification
// times of the original, put in place atomically.
void copy_atomically(const FileContent& file, const fs::path& to) {
    // The mask 07777 drops the file type bits of st_mode and keeps the permission, set-id and
    // sticky bits.
    replace_atomically(to, file.bytes, file.st.st_mode & 07777,
                       std::array<struct timespec, 2>{file.st.st_atim, file.st.st_mtim});
}

// How long a write waits for another writer of the same file (another call, thread or
// process) before it gives up on the file.
constexpr std::chrono::seconds LOCK_WAIT{30};

// The lock of a client file: read-modify-write and the copy back of one file take turns
// across threads and processes.
core::TransientFileLock lock_file(const fs::path& path) {
    core::TransientFileLock lock;
    if (const core::FileFailure failure = core::lock_beside(path, lock, LOCK_WAIT)) {
        // A timeout gets a text of its own, because the system's message would not say that
        // another writer holds the file.
        if (failure.error == ETIMEDOUT) {
            throw core::OSError("cannot lock " + failure.path.string() + ": another writer has held it for more than " +
                                std::to_string(LOCK_WAIT.count()) + " s");
        }
        throw_os("cannot lock", failure.path, failure.error);
    }
    return lock;
}

// Follows symbolic links, so a dangling link counts as missing. The error_code form does not
// throw; a path that cannot be examined also counts as missing.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::status(path, ec));
}

// The document of a client file, read with the safe reader (one document, standard tags
// only; otherwise templates::TemplateError naming the file): a mapping (an empty document
// counts as an empty mapping), or none when its top level is something else.
std::optional<yaml_writer::LoadedDocument> load_document(const fs::path& path, std::string_view bytes) {
    yaml_writer::LoadedDocument doc = yaml_writer::load_yaml_text(bytes, path);
    if (doc.data.is_object()) return doc;
    // The writer gets no recorded spellings in this case, as an empty document has none to keep.
    if (!pytext::is_set(doc.data)) return yaml_writer::LoadedDocument{Json::object(), {}};
    return std::nullopt;
}

std::string error_status(const std::exception& e) { return std::string("error: ") + e.what(); }

// The three public calls start here, so the client key is checked before it becomes part of a
// path.
fs::path client_folder(std::string_view client, const fs::path& templates_root) {
    templates::manager::validate_client_key(client);
    return templates_root / std::string(client);
}

// The review folder's path relative to the client folder: refuses an absolute path or a
// ".." step (the empty text stays and names the client folder itself).
fs::path checked_subdir(std::string_view subdir) {
    fs::path sub{std::string(subdir)};
    const char* problem = nullptr;
    // System calls stop reading a path at a NUL, so the folder opened would differ from the one
    // checked here.
    if (subdir.find('\0') != std::string_view::npos) {
        problem = "holds a NUL character";
    } else if (sub.is_absolute() || sub.has_root_directory() || sub.has_root_name()) {
        problem = "is absolute";
    } else {
        // Compares whole steps, so "a..b" passes while "a/../b" is refused.
        for (const auto& part : sub) {
            if (part == "..") problem = "holds a '..' step";
        }
    }
    if (problem != nullptr) {
        throw core::ValueError("Invalid suggested_subdir " + pytext::repr_text(subdir) + ": it " + problem +
                               "; the review folder must lie inside the client folder.");
    }
    return sub;
}

Json report_entry(const Suggestion& s) {
    Json entry = Json::object();
    entry["yaml_file"] = s.yaml_file;
    entry["agent_name"] = s.agent_name;
    entry["change_type"] = s.change_type;
    entry["reason"] = s.reason;
    entry["payload"] = s.payload;
    return entry;
}

void write_report(const fs::path& path, const Json& report) {
    const std::string text = core::dumps_indented(report, 2);
    // O_NOFOLLOW makes the open fail when the report's name is a symbolic link, so the text cannot
    // land in a file elsewhere.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw_os("cannot write the report", path, errno);
    Fd out(fd);
    // The mode given to open counts only when the file is created; this also brings a report left
    // by an earlier run to 0600.
    if (::fchmod(out.get(), 0600) != 0) throw_os("cannot set the permissions of", path, errno);
    write_all(out.get(), text, path);
    // Closed by hand so that a late write error throws instead of being lost in the destructor.
    out.close(path);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Editors

namespace detail {

// Gives the reason as a sentence fragment that callers put after the name, or the empty text when
// the name will do. The name gets joined to the client folder, so "../x.yaml" must stop here. A
// backslash is refused too, although POSIX allows it in names.
std::string unsafe_file_name(std::string_view yaml_file) {
    if (yaml_file.empty()) return "is empty";
    if (yaml_file == "." || yaml_file == "..") return "names a folder";
    if (yaml_file.find('/') != std::string_view::npos || yaml_file.find('\\') != std::string_view::npos) {
        return "holds a path separator";
    }
    if (yaml_file.find('\0') != std::string_view::npos) return "holds a NUL character";
    return {};
}

// Handles two layouts under the target agent: a mapping with its own `keywords` list, or a plain
// list. A missing agent gets a plain list: target "Triage Agent" and keyword "boleto" turn an
// empty document into {"keywords": {"Triage Agent": ["boleto"]}}.
void apply_add_triage_keyword(Json& data, const Json& payload) {
    const std::string target = payload_text(payload, "target_agent");
    const std::string keyword(pytext::strip(payload_text(payload, "keyword")));
    if (target.empty() || keyword.empty()) return;

    const Json* current = member(data, "keywords");
    if (is_empty(current) || !current->is_object()) data["keywords"] = Json::object();
    Json& keywords = data["keywords"];

    auto entry = keywords.find(target);
    if (entry != keywords.end() && entry->is_object()) {
        const Json* own = member(*entry, "keywords");
        Json list = Json::array();
        // A missing or empty inner value starts a new list. A text such as "boleto, pix" that
        // already contains "boleto", or a mapping with that key, is left alone; without the
        // keyword the edit throws, as adding it would change the value's kind.
        if (!is_empty(own)) {
            if (!own->is_array()) {
                // Already there in another form: nothing to add.
                if (own->is_string() && own->get_ref<const std::string&>().find(keyword) != std::string::npos) return;
                if (own->is_object() && own->contains(keyword)) return;
                throw core::ValueError("keywords." + target + ".keywords is a " + json_kind(*own) +
                                       ", not a list: cannot add the keyword " + pytext::repr_text(keyword));
            }
            // Edited as a copy, because `own` points into the entry that is assigned below.
            list = *own;
        }
        if (!list_holds(list, keyword)) list.push_back(keyword);
        (*entry)["keywords"] = std::move(list);
    } else if (entry != keywords.end() && entry->is_array()) {
        if (!list_holds(*entry, keyword)) entry->push_back(keyword);
    } else {
        keywords[target] = Json::array({keyword});
    }
}

// The phrase "quero um humano" turns an empty document into {"triggers": {"explicit_request":
// ["quero um humano"]}}; other keys under `triggers` are carried over.
void apply_add_escalation_trigger(Json& data, const Json& payload) {
    const std::string phrase(pytext::strip(payload_text(payload, "trigger_phrase")));
    if (phrase.empty()) return;

    const Json* current = member(data, "triggers");
    Json triggers = (!is_empty(current) && current->is_object()) ? *current : Json::object();
    const Json* explicit_request = member(triggers, "explicit_request");
    Json list = is_empty(explicit_request) ? Json::array() : *explicit_request;
    // The membership test makes the edit repeatable: applying the same phrase twice leaves one
    // entry.
    if (list.is_array() && !list_holds(list, phrase)) {
        list.push_back(phrase);
        triggers["explicit_request"] = std::move(list);
    }
    data["triggers"] = std::move(triggers);
}

// True means that the change type has an editor, not that the data changed: a keyword already
// listed gives true as well. Types without an editor, such as FEEDBACK_ENSURE_RECLAMACAO, give
// false, which callers report as "skipped: no change".
bool apply_suggestion_to_data(Json& data, const Suggestion& suggestion) {
    const bool keyword = suggestion.change_type == suggestions::ADD_TRIAGE_KEYWORD;
    const bool trigger = suggestion.change_type == suggestions::ADD_ESCALATION_TRIGGER;
    if (!keyword && !trigger) return false;
    static const Json no_payload = Json::object();
    // A null or empty payload is treated as an empty mapping, for which both editors return
    // without touching the data.
    const Json& payload = pytext::is_set(suggestion.payload) ? suggestion.payload : no_payload;
    if (!payload.is_object()) throw core::TypeError(std::string("payload must be a mapping, not ") + json_kind(payload));
    if (keyword) {
        apply_add_triage_keyword(data, payload);
    } else {
        apply_add_escalation_trigger(data, payload);
    }
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------------
// In place

namespace {

// One suggestion on its file. When it writes, the file is locked from the read to the
// replace, so a concurrent writer of the same file never works from a copy this write is
// about to replace (and "applied" means the edit is in the file).
std::string apply_one(const fs::path& path, const Suggestion& s, const ApplyOptions& options) {
    // Declared outside the `if` so that the lock lasts until the function returns, past the final
    // replace.
    core::TransientFileLock lock;
    if (!options.dry_run) {
        lock = lock_file(path);
        // The caller has looked already, but the file may have gone while this call waited for the
        // lock.
        if (!path_exists(path)) return "skipped: file not found";
    }
    const FileContent file = read_whole(path);
    auto doc = load_document(path, file.bytes);
    if (!doc) return "error: invalid yaml structure";
    if (!detail::apply_suggestion_to_data(doc->data, s)) return "skipped: no change";
    // A dry run stops only after the edit in memory, so unreadable YAML or a bad payload shows in
    // its status too.
    if (options.dry_run) return "dry_run";
    // Dumped before anything is written, so a failure in the writer leaves both the file and its
    // backup as they were.
    const std::string text = yaml_writer::dump_yaml(doc->data, &doc->spellings);
    // The backup holds the bytes read under the lock and has to come before the replace. When two
    // suggestions touch one file, the second backup overwrites the first, so ".bak" shows the
    // state before the latest edit.
    if (options.backup) copy_atomically(file, sibling(path, ".bak"));
    // Keeps the permission bits but passes no times, so the edited file does not carry the old
    // modification time, unlike the backup.
    replace_atomically(path, text, file.st.st_mode & 07777);
    return "applied";
}

}  // namespace

// Works through the suggestions one by one and reads the file afresh for each, so a later one
// builds on what an earlier one wrote; in a dry run each sees the file unedited. The result has
// one entry per suggestion, in the same order.
std::vector<SuggestionStatus> apply_suggestions(std::string_view client, const std::vector<Suggestion>& suggestions,
                                                const fs::path& templates_root, ApplyOptions options) {
    const fs::path folder = client_folder(client, templates_root);
    std::vector<SuggestionStatus> result;
    result.reserve(suggestions.size());
    if (!is_dir(folder)) {
        for (const auto& s : suggestions) result.emplace_back(s, "error: folder not found");
        return result;
    }
    for (const auto& s : suggestions) {
        std::string status;
        try {
            if (std::string problem = detail::unsafe_file_name(s.yaml_file); !problem.empty()) {
                status = "error: yaml_file " + pytext::repr_text(s.yaml_file) + " " + problem +
                         "; it must name one file in the client folder";
            } else if (const fs::path path = folder / s.yaml_file; !path_exists(path)) {
                status = "skipped: file not found";
            } else {
                status = apply_one(path, s, options);
            }
        } catch (const std::exception& e) {
            // A failure ends this suggestion only; the loop goes on with the next.
            status = error_status(e);
        }
        result.emplace_back(s, std::move(status));
    }
    return result;
}

// ---------------------------------------------------------------------------------
// Review folder

WriteResult write_suggestions_to_folder(std::string_view client, const std::vector<Suggestion>& suggestions,
                                        const fs::path& templates_root, std::string_view suggested_subdir) {
    const fs::path folder = client_folder(client, templates_root);
    WriteResult result;
    // The subfolder is checked before any folder is created, so a refused one leaves the disk
    // untouched.
    result.suggested_folder = folder / checked_subdir(suggested_subdir);
    result.report_path = result.suggested_folder / std::string(REPORT_FILENAME);
    if (!is_dir(folder)) {
        for (const auto& s : suggestions) result.per_suggestion.emplace_back(s, "error: folder not found");
        return result;
    }

    // Group by file, files in order of first appearance.
    std::vector<std::pair<std::string, std::vector<const Suggestion*>>> groups;
    // Grouping lets all edits of a file add up in one loaded document and one written copy. The
    // linear search keeps the order in which files appear, and the pointers refer into
    // `suggestions`, which outlives the groups.
    for (const auto& s : suggestions) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == s.yaml_file; });
        if (it == groups.end()) {
            groups.emplace_back(s.yaml_file, std::vector<const Suggestion*>{});
            // emplace_back invalidates the end iterator held in `it`, so it is set again to the
            // new group.
            it = std::prev(groups.end());
        }
        it->second.push_back(&s);
    }

    std::error_code ec;
    fs::create_directories(result.suggested_folder, ec);
    // A folder that already exists is no error. The second test catches a path that is present but
    // is not a folder.
    if (ec || !is_dir(result.suggested_folder)) {
        throw core::OSError("cannot create the review folder " + result.suggested_folder.string() + ": " +
                            (ec ? ec.message() : std::string("not a directory")));
    }

    Json entries = Json::array();
    auto set_all = [&](const auto& group, const std::string& status) {
        for (const Suggestion* s : group) result.per_suggestion.emplace_back(*s, status);
    };
    // Statuses follow the groups rather than the input: suggestions for files A, B, A come back as
    // A, A, B.
    for (const auto& [name, group] : groups) {
        if (std::string problem = detail::unsafe_file_name(name); !problem.empty()) {
            set_all(group, "error: yaml_file " + pytext::repr_text(name) + " " + problem +
                               "; it must name one file in the client folder");
            continue;
        }
        const fs::path source = folder / name;
        if (!path_exists(source)) {
            set_all(group, "skipped: file not found");
            continue;
        }
        try {
            const FileContent file = read_whole(source);
            auto doc = load_document(source, file.bytes);
            if (!doc) {
                set_all(group, "error: invalid yaml structure");
                continue;
            }
            bool written = false;
            for (const Suggestion* s : group) {
                if (detail::apply_suggestion_to_data(doc->data, *s)) {
                    result.per_suggestion.emplace_back(*s, "written");
                    entries.push_back(report_entry(*s));
                    written = true;
                } else {
                    result.per_suggestion.emplace_back(*s, "skipped: no change");
                }
            }
            // A file whose suggestions have no editor, for example feedback ones alone, gets no
            // copy in the review folder.
            if (written) {
                replace_atomically(result.suggested_folder / name, yaml_writer::dump_yaml(doc->data, &doc->spellings),
                                   file.st.st_mode & 07777);
                result.written_files.push_back(name);
            }
        } catch (const std::exception& e) {
            set_all(group, error_status(e));
        }
    }

    // The report comes last, so the files it lists already stand in the folder. It is written even
    // when no file was.
    Json report = Json::object();
    report["generated_at"] = utils::journix::detail::utc_timestamp(core::clock().time());
    report["client"] = std::string(client);
    report["suggested_folder"] = result.suggested_folder.string();
    report["written_files"] = result.written_files;
    report["suggestions"] = std::move(entries);
    write_report(result.report_path, report);
    return result;
}

ReplaceResult replace_originals_with_suggested(std::string_view client, const fs::path& templates_root,
                                               const ReplaceOptions& options) {
    const fs::path folder = client_folder(client, templates_root);
    const fs::path sub = checked_subdir(options.suggested_subdir);
    const fs::path review = folder / sub;
    ReplaceResult result;
    // A missing review folder is returned as an error entry, whereas a bad client key or subfolder
    // has already thrown above.
    if (!is_dir(review)) {
        result.errors.emplace_back("suggested folder not found");
        return result;
    }

    // The names are collected before any copying: with an empty subfolder the review folder is the
    // client folder itself, and copying would change it while the iterator runs.
    std::vector<fs::path> files;
    try {
        for (const auto& entry : fs::directory_iterator(review)) {
            std::error_code ec;
            // symlink_status does not follow links, so linked files are left out along with
            // folders. A backup drops out by its suffix, since the extension of
            // triage_config.yaml.bak is ".bak".
            if (!fs::is_regular_file(entry.symlink_status(ec))) continue;
            const std::string suffix = entry.path().extension().string();
            if (suffix == ".yaml" || suffix == ".yml") files.push_back(entry.path());
        }
    } catch (const fs::filesystem_error& e) {
        // The iterator can throw when it opens the folder or on a later step; both become a
        // core::OSError that carries the original exception.
        throw core::OSError("cannot list the review folder " + review.string() + ": " + e.code().message(),
                            std::current_exception());
    }

    std::size_t failed = 0;
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        try {
            // Only what the safe reader takes goes back: a reviewed copy that gained a second
            // document, an unknown tag or a syntax error stays in the review folder.
            const FileContent reviewed = read_whole(file);
            if (!load_document(file, reviewed.bytes)) {
                throw core::ValueError(file.string() + ": invalid yaml structure (the top level is not a mapping)");
            }
            const fs::path target = folder / name;
            // Locks the client's file, not the reviewed copy, and holds it until the end of this
            // file's try block, so the copy takes turns with apply_one.
            const core::TransientFileLock lock = lock_file(target);
            // The bytes go over as reviewed instead of being dumped from the parsed document, so
            // hand-written comments and layout survive. Mode and times come from the reviewed
            // copy.
            copy_atomically(reviewed, target);
            result.replaced_files.push_back(name);
        } catch (const std::exception& e) {
            result.errors.push_back(name + ": " + e.what());
            ++failed;
        }
    }

    if (options.remove_suggested_after && !result.replaced_files.empty()) {
        std::error_code ec;
        const fs::path normal = sub.lexically_normal();
        // The text test catches "" and "."; equivalent also catches a link that leads back to the
        // client folder. Removing the folder in either case would delete the client's own files.
        const bool is_client_folder = normal.empty() || normal == "." || fs::equivalent(review, folder, ec);
        if (is_client_folder) {
            result.errors.emplace_back("remove_suggested_after: the review folder is the client folder; it was kept");
        } else if (failed > 0) {
            // One failed copy keeps the whole folder, because the edited form of that file may
            // exist nowhere else.
            result.errors.push_back("remove_suggested_after: the review folder was kept because " +
                                    std::to_string(failed) + (failed == 1 ? " file" : " files") +
                                    " could not be copied");
        } else {
            // Takes the report and everything else in the folder as well. A failure here is only
            // added to the errors, as the files have been replaced by now.
            fs::remove_all(review, ec);
            if (ec) result.errors.push_back("remove_suggested_after: " + ec.message());
        }
    }
    return result;
}

}  // namespace vendrask::tuning::applier
