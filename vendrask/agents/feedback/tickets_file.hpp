// The tickets file on disk, apart from the store that keeps its tickets in memory: its
// text (reading and checking it, building the document to write), the atomic rewrite,
// setting an unreadable file aside, removing temporaries of killed saves, and the lock
// that lets the processes sharing one file rewrite it one at a time.
//
// Errors name the file and the position of a fault, never the text around it: the file
// holds personal data (descriptions, addresses, phone numbers).
//
// Threads: the functions keep no state; callers serialise work on one file (the store's
// lock within a process, QueuedFileLock between processes).
#pragma once

#include "core/fileio.hpp"
#include "core/json.hpp"
#include "vendrask/agents/feedback/storage.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::agents::feedback::tickets_file {

namespace fs = std::filesystem;

// The tickets of one bucket of the file, in file order, keyed as the file keys them.
struct FileBucket {
    std::string tenant;   // "_default" for the default bucket and for layout 1
    std::vector<std::pair<std::string, storage::Ticket>> tickets;
};

// What a read of the file gave. `layout_known` is false when the read stopped before the
// layout was decided (the buckets must then stay as they are); `error` is set when the
// read stopped early, and `buckets` holds what came before the fault.
struct FileContent {
    bool exists = false;
    bool layout_known = false;
    bool tenants_layout = false;
    std::vector<FileBucket> buckets;
    std::exception_ptr error;
    std::optional<core::FileIdentity> identity;   // of the file that was read
};

// Told a ticket's bucket key, its key as the file writes it and the digest of its text in
// the file (as ticket_digest gives it); true when the caller already holds that ticket
// with that digest, so it need not be read.
using HeldTicket = std::function<bool(const std::string& tenant, const std::string& key, std::size_t digest)>;

// Reads and checks the whole file. Errors of opening or reading the file are raised
// (core::OSError); errors of its content end up in `error`. A file in the layout
// document_text writes is walked without building its document, and the tickets `held`
// says the caller holds are left out of `buckets` (their buckets are still listed); any
// other text is parsed whole, and then every ticket is listed.
FileContent read_file_content(const fs::path& path, const HeldTicket& held = {});

// The document of the non-empty buckets ("_default" first): layout 2 ("version",
// "tenants") when a tenant other than the default holds a ticket, else layout 1.
core::Json build_document(const storage::TenantBuckets& buckets);

// Told, for each ticket document_text writes, its bucket's key, its key and its digest.
using TicketWritten = std::function<void(const std::string& tenant, const std::string& key, std::size_t digest)>;

// The file's text for the buckets, byte for byte core::dumps_indented(build_document(
// buckets), 2), written straight from the tickets.
std::string document_text(const storage::TenantBuckets& buckets, const TicketWritten& written = {});

// A digest of the ticket's content (of its text in the file): equal digests, equal
// tickets as the file holds them. The same that document_text reports.
std::size_t ticket_digest(const storage::Ticket& ticket);

// A version of a ticket as digests, enough to merge two later versions against it:
// the digest of the whole ticket (ticket_digest), of each of its thirteen single fields in
// field order, and of each history entry in order.
struct TicketBase {
    std::size_t digest = 0;
    std::array<std::size_t, 13> fields{};
    std::vector<std::size_t> history;
};

// The version of `ticket` as it is now; `digest` when its ticket_digest is known already.
std::shared_ptr<const TicketBase> ticket_base(const storage::Ticket& ticket,
                                              std::optional<std::size_t> digest = std::nullopt);

// Three-way merge of two versions of one ticket made from `base`: `ours` (this process's)
// and `theirs` (the file's). Each single field is ours where ours changed it since the
// base, else theirs (data_atualizacao changed on both sides: the later). The history holds theirs' entries, less those that ours removed,
// with the entries ours added that theirs does not hold already, placed in time order
// (by their "data"); neither side's order is changed. The result has theirs' version.
storage::Ticket merge_ticket(const TicketBase& base, const storage::Ticket& ours, const storage::Ticket& theirs);

// Called at each step of a rewrite with the step's name: "open", "write" (after half of
// the text is written), "fsync", "rename", "dirsync"; a hook that throws fails the step.
using FaultHook = std::function<void(std::string_view step)>;

// Who may use a tickets file besides its owner: its group and its permission bits.
struct FileRights {
    gid_t group = 0;
    mode_t mode = 0600;
};

// Replaces the file at `path` with `text`: temporary file beside it, fsync, rename,
// directory fsync. On failure before the rename the temporary is removed and the target
// untouched. A failed flush of the directory after the rename is a WARNING, not a failure.
// The new file is the owner's (read and write) and keeps the group and the group bits of
// the file it replaces: the one at `path`, else `replaced` (the rights of a file set aside
// for this rewrite). A file with no predecessor is owner-only, except in a folder shared
// with a group (core::shared_folder_group), where it takes that group with group read and
// write. Others never get access; group bits only come with the group they were for.
void atomic_write(const fs::path& path, const std::string& text, const FaultHook& fault = {},
                  const std::optional<FileRights>& replaced = std::nullopt);

// Moves an unreadable tickets file out of the way, as "<name>.unreadable-<stamp>[-N]"
// beside it (never replacing a file). Returns the new path; `rights`, when given, gets
// the group and mode the file had, for the rewrite that takes its place. The copy is made
// owner-only, but in a folder shared with a group it keeps the file's group bits, so that
// the group's users, whose data it holds, can repair it whichever of them found it.
fs::path set_aside(const fs::path& path, FileRights* rights = nullptr);

class QueuedFileLock;

// Removes every temporary file of this tickets file (".<name>.tmp-<pid>-<random>"): each
// is what a save left when its process was killed before renaming or removing it. Only
// the holder of the file's lock may judge that: every save writes its temporary under
// that lock, so none found while holding it can still be in use, whatever process (in
// whatever PID namespace) made it. Hence the lock as an argument.
void remove_left_temporaries(const fs::path& path, const QueuedFileLock& held);

class Turnstile;   // the line of this process's waiters for one file

// An exclusive advisory lock on "<file>.lock" beside the tickets file, held for the
// object's life; the lock file stays (it is shared by every process of the file).
// The threads of this process wait for one file in a line of their own, in arrival order,
// and only the head of the line contends with other processes, through at most one
// helper thread per file ("tickets-lock") blocked in flock; a head that gives up leaves that helper to the
// next head, and a helper that gets the lock when nobody waits for it lets it go and ends.
// flock itself keeps no order between processes (see tickets_file.cpp).
// The wait is bounded: past `wait` (zero: one try, never a thread) the constructor logs a
// WARNING naming the file and throws storage::TicketsFileBusy; `unbounded` waits on the
// calling thread until the lock is had. The lock file gets the tickets file's group and
// group bits, so a second user of the group can lock it. Other failures (the lock file
// cannot be opened, or is not a regular file) throw core::OSError.
// After a fork the child forgets its copies of the parent's lock descriptors and lines
// (closed, never unlocked: the parent keeps its lock); an object the forking thread held
// then does nothing in the child when it ends.
class QueuedFileLock {
public:
    static constexpr std::chrono::milliseconds unbounded = std::chrono::milliseconds::max();

    QueuedFileLock(const fs::path& target, std::chrono::milliseconds wait);
    ~QueuedFileLock();
    QueuedFileLock(const QueuedFileLock&) = delete;
    QueuedFileLock& operator=(const QueuedFileLock&) = delete;

private:
    void take(const fs::path& target, const fs::path& path,
              std::optional<std::chrono::steady_clock::time_point> deadline, std::chrono::milliseconds wait);

    int fd_ = -1;
    std::uint64_t generation_ = 0;
    std::string file_;
    std::shared_ptr<Turnstile> line_;
};

// Registers (once) what a forked child does with the lock descriptors and lines it
// inherits (see QueuedFileLock). Fork handlers that hold other locks first must be
// registered after this, so that they run before it.
void watch_forks();

// Logs the WARNING of a wait for the lock of `target` given up after `wait` and returns
// the storage::TicketsFileBusy that says so.
std::exception_ptr lock_wait_given_up(const fs::path& target, std::chrono::milliseconds wait);

// "[Errno N] <text>: '<path>' (<what>)" as core::OSError.
[[noreturn]] void throw_os_error(const std::string& what, const fs::path& path, int err);

// Random bits from the system source.
std::uint32_t system_random_bits();

}  // namespace vendrask::agents::feedback::tickets_file
