// Feedback tickets: the ticket record, its vocabularies, protocol numbers, the tickets
// file and the process-wide ticket store.
//
// The store keeps one bucket of tickets per tenant plus a default bucket (tickets of no
// tenant, of the empty tenant id and of "_default"), persisted in one JSON file that is
// rewritten whole after every save. The file is replaced atomically: the new text goes to
// a temporary file beside it, is flushed to disk, renamed over the old file and the
// directory is flushed; a save that fails leaves the previous file byte for byte as it
// was, and the ticket stays in memory for the next save. A failed flush of the directory
// after the rename does not fail the save (the file holds the ticket): it is a WARNING.
//
// Data-safety rules of the store:
//   - Several processes may share one tickets file (a host with several workers, maybe
//     under different user ids of one group). Each change holds an exclusive advisory
//     lock (flock) on "<file>.lock" beside it and reads the file again first (when it
//     changed since this process read it): tickets other processes wrote are taken into
//     the buckets. update_ticket applies its change to the file's current ticket.
//   - Every ticket object the store reads or writes remembers the version of it that it
//     came from (Ticket::read_version; copies keep it). A held copy of a ticket (a change
//     not yet written, a looked-up object changed in place, a changed value copy handed
//     to _salvar_ticket) that another process changed since that version is merged with
//     theirs against it, never written over it: each single field is ours where ours
//     changed it, else theirs; the history keeps the entries of both, in time order,
//     none twice. When nobody else changed the ticket, ours is stored as it is. A ticket
//     the caller built (no version) replaces the stored one. So no process drops
//     another's tickets or acknowledged changes.
//   - Every lookup sees what is on disk: the file is read again when its identity, size
//     or times changed since this process last read or wrote it (one stat otherwise).
//   - A tickets path that is a symbolic link is written through to its target (the
//     lock beside the target); the link stays. A link that comes to lead to another
//     file (re-pointed, or a folder of the path that is another one now) counts as a new
//     path (see configure_feedback_storage below). A path that is not a regular file (a
//     FIFO, a device) is refused without waiting, with an error saying so.
//   - The wait for that lock is bounded (lock_timeout, 10 s by default): a stopped
//     process holding it cannot stop the others. The saves of one process waiting for a
//     file are served together (group commit): one thread of the process ("tickets-save",
//     at most one per file) waits for the lock, then runs every waiting save's change
//     and rewrites the file once for all of them; each caller gets its own result once
//     the rewrite carrying its change is on disk, and every caller a failed rewrite
//     carried is told it failed. flock keeps no order between processes (a released
//     lock goes to whoever takes it first); a process that has just let go pauses
//     briefly before asking again, so the others' waiters are not passed over. A save
//     that does not get the lock in time fails like any failed write (TicketsFileBusy is
//     logged, and a WARNING names the file); create_ticket raises it instead and stores
//     nothing. The error's text names no path. No thread holds the store's own lock
//     while it waits for the file lock; a zero lock_timeout tries once on the calling
//     thread.
//   - A forked child forgets the lock descriptors, lines and waiting saves it inherits
//     (without releasing the parent's lock), so parent and child both keep saving.
//   - A protocol number is one ticket's, across processes: a new ticket is checked
//     against the tickets on disk under the file lock before it is written, and when
//     the file already holds another ticket under a number this process drew and has not
//     saved yet (another process drew the same one) the new ticket gets a fresh number,
//     noted in its history; the ticket object carries the final number. A ticket never
//     replaces a different one; a save of a ticket under a number that was stored (a
//     changed copy, even from a process that had not read the file) replaces it.
//   - A tickets file that could not be read completely is never overwritten with fewer
//     tickets: before the rewrite it is set aside under a new name beside it
//     ("<name>.unreadable-<date>T<time>[-N]", never overwriting an existing file) and a
//     WARNING names both paths. A file that exists but cannot be opened or read (no
//     permission, I/O error) fails the save instead; the tickets stay in memory.
//   - The tickets file, its temporaries and set-aside copies are created owner-only
//     (0600); a rewrite keeps the owner and group permissions and the group of the file
//     it replaces (also of one it set aside as unreadable), never access for others. The
//     lock file gets the tickets file's group and group bits (opened read-only, which
//     flock allows), so every user of the group can lock. A folder shared with a group
//     (its set-group-ID bit set, e.g. mode 2770) says its files are the group's: there a
//     new tickets file and its lock file take the folder's group with group read and
//     write (0660), and a copy set aside keeps the group bits of the file it was.
//   - Temporary files (".<name>.tmp-<pid>-<random>") left by a save whose process was
//     killed are removed by the next save of any process, under the file lock: every
//     save writes its temporary under that lock, so none found then is in use, whatever
//     PID namespace (container) its writer ran in. Lookups, which take no lock, leave
//     them.
//   - A failed read logs the file and the position of the fault, never the text around
//     it (the file holds personal data).
//   - When configure_feedback_storage points the store at another file while the buckets
//     hold tickets of the previous one, the buckets are dropped and the new file is read
//     at the next operation, so its tickets are kept. Tickets whose last save failed are
//     first written to their old file once more; if that fails too they are carried
//     into the new file rather than lost.
//   - A protocol number drawn while the same number (in any letter case) is already held
//     by any bucket is drawn again.
//
// Threads: every operation, configuration included, is safe from any thread; one
//   process-wide lock serialises them (a save holds it while the file is written: short
//   local work with fsync). Operations that write the file wait for the file lock of
//   other processes first, up to lock_timeout: from a coroutine, run them through
//   core::run_blocking, never on the event loop. Tickets handed out
//   by _buscar_ticket and _listar_tickets are the stored objects: read or change them
//   only while no other thread uses the store, or use find_ticket_copy and
//   update_ticket, which copy and change under the lock. _email_config() is the shared
//   object itself; other threads read it through email_config_snapshot().
//
// Environment: FEEDBACK_STORAGE_PATH (the tickets file when no path is configured;
// default "<working directory>/feedback_tickets.json").
#pragma once

#include "core/errors.hpp"
#include "core/json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vendrask::agents::feedback::tickets_file {
struct TicketBase;   // what the store keeps of one version of a ticket (tickets_file.hpp)
}  // namespace vendrask::agents::feedback::tickets_file

namespace vendrask::agents::feedback::storage {

// ---- vocabularies --------------------------------------------------------------------

// A member of a text-valued vocabulary. It converts to its text wherever a ticket field
// (plain text) is set, and compares equal to that text:
//     ticket.tipo = TicketType::SUGESTAO;       // ticket.tipo == "sugestao"
struct TextMember {
    std::string_view name;    // member name, e.g. "AGUARDANDO"
    std::string_view value;   // its text, e.g. "aguardando_usuario"

    constexpr operator std::string_view() const noexcept { return value; }
    operator std::string() const { return std::string(value); }
    friend constexpr bool operator==(const TextMember& a, const TextMember& b) noexcept { return a.value == b.value; }
    friend constexpr bool operator==(const TextMember& a, std::string_view b) noexcept { return a.value == b; }
};

// Default set of ticket kinds; a client may configure other kinds.
struct TicketType {
    static constexpr TextMember DUVIDA{"DUVIDA", "duvida"};
    static constexpr TextMember FEEDBACK{"FEEDBACK", "feedback"};
    static constexpr TextMember RECLAMACAO{"RECLAMACAO", "reclamacao"};
    static constexpr TextMember SUGESTAO{"SUGESTAO", "sugestao"};
    static constexpr TextMember ELOGIO{"ELOGIO", "elogio"};
    static constexpr TextMember PROBLEMA{"PROBLEMA", "problema"};
    static constexpr TextMember OUTRO{"OUTRO", "outro"};
    // Members in declaration order.
    static constexpr TextMember members[] = {DUVIDA, FEEDBACK, RECLAMACAO, SUGESTAO, ELOGIO, PROBLEMA, OUTRO};
};

struct TicketPriority {
    static constexpr TextMember BAIXA{"BAIXA", "baixa"};
    static constexpr TextMember NORMAL{"NORMAL", "normal"};
    static constexpr TextMember ALTA{"ALTA", "alta"};
    static constexpr TextMember URGENTE{"URGENTE", "urgente"};
    static constexpr TextMember members[] = {BAIXA, NORMAL, ALTA, URGENTE};
};

struct TicketStatus {
    static constexpr TextMember ABERTO{"ABERTO", "aberto"};
    static constexpr TextMember EM_ANDAMENTO{"EM_ANDAMENTO", "em_andamento"};
    static constexpr TextMember AGUARDANDO{"AGUARDANDO", "aguardando_usuario"};
    static constexpr TextMember RESOLVIDO{"RESOLVIDO", "resolvido"};
    static constexpr TextMember FECHADO{"FECHADO", "fechado"};
    static constexpr TextMember CANCELADO{"CANCELADO", "cancelado"};
    static constexpr TextMember members[] = {ABERTO, EM_ANDAMENTO, AGUARDANDO, RESOLVIDO, FECHADO, CANCELADO};
};

// ---- date-times ----------------------------------------------------------------------

// The host's local wall-clock time, microsecond resolution, no zone or offset.
using DateTime = std::chrono::local_time<std::chrono::microseconds>;

// Current local time (read through core::clock(), so tests can fix it).
DateTime local_now();

// ISO 8601 text: "YYYY-MM-DDTHH:MM:SS", plus ".ffffff" when the microseconds are not zero.
std::string format_datetime(DateTime value);

// Reads the ISO form above, with or without a fraction of 1 to 6 digits; a blank may
// stand for the "T", and a date alone means midnight. Anything else (an offset
// included) throws core::ValueError.
DateTime parse_datetime(std::string_view text);

// ---- the ticket ----------------------------------------------------------------------


// The version of a ticket (as the file held it) that a ticket object was read as or last
// written as, kept by the store in every ticket it reads or writes. Copies keep it, so a
// changed copy saved later is merged into what other processes saved since, against the
// version it came from. Bookkeeping only: it takes no part in a ticket's equality and is
// never written to the file. A ticket built by the caller has none (its save replaces).
struct ReadVersion {
    std::shared_ptr<const tickets_file::TicketBase> base;
    friend bool operator==(const ReadVersion&, const ReadVersion&) noexcept { return true; }
};

// A feedback ticket. Fields in file order. Values outside the vocabularies are kept as
// they are. Construct with designated initializers:
//     Ticket{.protocolo = p, .tipo = TicketType::DUVIDA, .descricao = d, .email_usuario = e}
struct Ticket {
    std::string protocolo;
    std::string tipo;
    std::string descricao;
    std::string email_usuario;
    std::string nome_usuario;
    std::string telefone_usuario;
    std::string prioridade = std::string(TicketPriority::NORMAL.value);
    std::string status = std::string(TicketStatus::ABERTO.value);
    std::string categoria;
    DateTime data_criacao = local_now();
    DateTime data_atualizacao = local_now();
    std::optional<std::string> resposta;
    std::optional<std::string> atendente;
    // History entries, oldest first. Entries read from the file are kept unchanged.
    std::vector<core::Json> historico;
    // Set by the store (see ReadVersion); not one of the ticket's fields.
    ReadVersion read_version;

    // Appends {"data": <now>, "acao": acao, "detalhes": detalhes} to historico, then sets
    // data_atualizacao to the current time. Saves nothing.
    void adicionar_historico(std::string_view acao, std::string_view detalhes = "");

    friend bool operator==(const Ticket&, const Ticket&) = default;
};

// The ticket's JSON object: the fourteen fields in order, date-times as ISO text.
core::Json _ticket_to_dict(const Ticket& ticket);

// A new ticket from its JSON object (the object itself is not changed). Throws
// core::KeyError when "data_criacao" or "data_atualizacao" is missing, core::ValueError
// when one of them is not an ISO date-time, core::TypeError when a required field is
// missing, a key names no field or a value has the wrong JSON type.
Ticket _ticket_from_dict(const core::Json& ticket_data);

// ---- buckets -------------------------------------------------------------------------

// Tickets of one tenant keyed by the upper-cased protocol number, in the order in which
// each number was first stored. Holds the tickets themselves; only grows.
class Bucket {
public:
    using Entry = std::pair<std::string, std::shared_ptr<Ticket>>;

    // The ticket under this (already upper-cased) key, or nullptr.
    std::shared_ptr<Ticket> find(const std::string& key) const;
    // Adds at the end, or replaces the ticket under an existing key in its place.
    void put(const std::string& key, std::shared_ptr<Ticket> ticket);
    bool contains(const std::string& key) const { return index_.count(key) != 0; }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const std::vector<Entry>& items() const { return items_; }

private:
    std::vector<Entry> items_;
    std::unordered_map<std::string, std::size_t> index_;
};

using BucketPtr = std::shared_ptr<Bucket>;
using TenantBuckets = std::vector<std::pair<std::string, BucketPtr>>;

// ---- the store -----------------------------------------------------------------------

// How long a save waits for another process's lock on the tickets file by default.
inline constexpr std::chrono::milliseconds DEFAULT_LOCK_TIMEOUT{10'000};

// The tickets file stayed locked by other saves for longer than the store waits. The
// text names no path (it may reach a model); path() gives it to the log.
class TicketsFileBusy : public core::TimeoutError {
public:
    TicketsFileBusy(std::filesystem::path path, std::chrono::milliseconds waited);
    const std::filesystem::path& path() const noexcept { return path_; }
    std::chrono::milliseconds waited() const noexcept { return waited_; }

private:
    std::filesystem::path path_;
    std::chrono::milliseconds waited_;
};

struct FeedbackStorageConfig {
    std::string protocol_prefix = "TKT";
    std::string email_brand_color = "#4A90D9";
    std::string email_brand_name = "Atendimento";
    std::string email_sla_message = "Retornaremos em até 24h úteis.";
    std::optional<std::vector<std::string>> allowed_ticket_types;
    // The tickets file; none or empty: FEEDBACK_STORAGE_PATH, else
    // "<working directory>/feedback_tickets.json".
    std::optional<std::filesystem::path> storage_path;
    // Longest wait for another process's lock on the tickets file (negative: zero, one try).
    std::chrono::milliseconds lock_timeout = DEFAULT_LOCK_TIMEOUT;
};

// Sets every setting of the store (the last call wins; a setting not passed returns to
// its default). Touches neither the buckets nor the file. Throws core::ValueError, and
// changes nothing, when storage_path contains a NUL character.
void configure_feedback_storage(const FeedbackStorageConfig& config = {});

// The current protocol prefix ("TKT" until configured) and allowed ticket types (only
// recorded; nothing checks tickets against them).
std::string _protocol_prefix();
std::optional<std::vector<std::string>> _allowed_ticket_types();

// The shared e-mail settings: {"enabled": true, "brand_color", "brand_name",
// "sla_message"}. One object for the life of the process; configure_feedback_storage
// changes its brand members in place. Not for use while another thread may configure
// the store: read email_config_snapshot() there.
core::Json& _email_config();

// A copy of the shared e-mail settings, taken under the store's lock.
core::Json email_config_snapshot();

// The tickets file path, resolved (environment, then working directory) on first use
// when never configured.
std::filesystem::path _get_storage_path();

// The current default bucket and the named tenants' buckets (insertion order).
BucketPtr _tickets_storage();
TenantBuckets _tenants_tickets();

// The bucket of a tenant: none, "" and "_default" give the default bucket; any other id
// (compared exactly) its own bucket, created empty when first asked for.
BucketPtr _bucket_for(const std::optional<std::string>& tenant_id);

// The non-empty buckets: "_default" first when it holds a ticket, then the tenants in
// the order the store first met them.
TenantBuckets _all_buckets();

// Rewrites the tickets file from the buckets (with the other processes' tickets merged
// in, under the file lock). Failures are logged ("Erro ao salvar
// tickets no arquivo") and not raised; an error resolving the path is raised.
void _save_tickets_to_file();

// Fills the buckets from the tickets file. A missing file changes nothing. Failures are
// logged ("Erro ao carregar tickets do arquivo", with the file and the position of the
// fault only) and not raised; the load stops there. Removes stale temporaries first.
void _load_tickets_from_file();

// A fresh protocol number: prefix, "-", local date "%Y%m%d", "-", six upper-case hex
// digits. `prefix` none means the configured prefix; empty text is a valid prefix.
// Brings the buckets up to date with the file first, and draws again while the number is
// already held.
std::string _gerar_protocolo(const std::optional<std::string>& prefix = std::nullopt);

struct TenantOption {
    std::optional<std::string> tenant_id;   // none: the default tenant
};

// Stores a ticket under its upper-cased protocol number in the tenant's bucket, then
// rewrites the file. The shared_ptr form stores that very object; the value form stores
// a copy, or copies into the ticket already held under that number (so pointers handed
// out by lookups stay live). A ticket that came from a lookup (or a copy of one) is
// merged with what other processes saved since (see above); the stored object then
// shows the merged ticket. A failed write (the file lock not had in time included) is
// logged, the ticket stays in memory. Returns true when the file now holds the ticket,
// false when the write failed. A ticket new to the file whose number another process
// stored meanwhile is renumbered (see above); the shared_ptr form's object shows it.
bool _salvar_ticket(std::shared_ptr<Ticket> ticket, const TenantOption& options = {});
bool _salvar_ticket(const Ticket& ticket, const TenantOption& options = {});

struct CreateTicketOptions {
    std::optional<std::string> tenant_id;   // none: the default tenant
    // Asked once the file lock is held: true stores nothing (the caller has gone).
    std::function<bool()> cancelled;
};

// Stores a new ticket and rewrites the file, holding the file lock from the check of its
// protocol number to the write. An empty protocolo is drawn with the configured prefix;
// a number that any bucket or the file already holds is replaced by a fresh one of the
// same prefix. The ticket object then carries its final number. Returns true when the
// file holds the ticket, false when the write failed (logged; the ticket stays in memory
// and the next save writes it; so also when the lock file cannot be made), none when
// `cancelled` said so (nothing stored). Throws TicketsFileBusy, storing nothing, when
// another process holds the file lock past lock_timeout.
std::optional<bool> create_ticket(std::shared_ptr<Ticket> ticket, const CreateTicketOptions& options = {});

// The ticket stored under the protocol number (letter case ignored) in the tenant's
// bucket, or nullptr. The stored object itself: changes reach the file with the next save.
std::shared_ptr<Ticket> _buscar_ticket(std::string_view protocolo, const TenantOption& options = {});

// A copy of the ticket _buscar_ticket would give, taken under the store's lock, or none.
std::optional<Ticket> find_ticket_copy(std::string_view protocolo, const TenantOption& options = {});

// Applies `change` to a copy of the file's current ticket (read under the file lock, so
// another process's saved change is kept) under the store's lock, puts the copy in its
// place (its protocol number kept) and saves. None when no such ticket is stored;
// otherwise what _salvar_ticket returned. `change` must not call the store.
std::optional<bool> update_ticket(std::string_view protocolo, const std::function<void(Ticket&)>& change,
                                  const TenantOption& options = {});

// Number of tickets saved since the last successful rewrite of the tickets file (0 when
// the file holds everything saved). Lets callers tell the user truthfully whether a save
// reached the disk.
std::size_t unsaved_ticket_count();

struct ListOptions {
    std::optional<std::string> email;       // exact match ignoring letter case
    std::optional<std::string> status;      // exact match ignoring letter case
    std::optional<std::string> tenant_id;
};

// The tenant's tickets, filtered, newest data_criacao first (stable for equal dates).
std::vector<std::shared_ptr<Ticket>> _listar_tickets(const ListOptions& options = {});

namespace detail {

inline constexpr std::string_view DEFAULT_TENANT_KEY = "_default";

// Puts the store back as it is when the library loads: empty buckets, default settings
// (the shared e-mail settings object is kept and reset in place), no hooks.
void reset_feedback_storage();

// Source of the 24 random bits of a protocol number (tests make collisions with it);
// an empty function restores the system source.
void set_protocol_random_source(std::function<std::uint32_t()> source);

// Called at each step of a file rewrite with the step's name: "open", "write" (after
// half of the text is written), "fsync", "rename", "dirsync". A hook that throws makes
// that step fail. An empty function removes the hook.
void set_save_fault_hook(std::function<void(std::string_view step)> hook);

}  // namespace detail

}  // namespace vendrask::agents::feedback::storage
