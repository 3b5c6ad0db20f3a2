// The ticket record: date-time text, the ticket's JSON object, and the bucket that holds
// a tenant's tickets.
#include "vendrask/agents/feedback/storage.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <cstdio>
#include <ctime>

namespace vendrask::agents::feedback::storage {

using core::Json;

namespace {

// Reads exactly `count` ASCII digits at `pos`. `pos` and `out` change only on success, so after a
// failure the caller still holds its old values. Two digits "07" give 0, then 0 * 10 + 7 = 7.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
}

// ---- ticket fields ---------------------------------------------------------------------

[[noreturn]] void wrong_type(std::string_view field, std::string_view expected, const Json& value) {
    // The message names the field and the JSON type found, never the value, so a ticket's content
    // does not reach the error text.
    throw core::TypeError("Ticket field '" + std::string(field) + "' must be " + std::string(expected) + ", got " +
                          value.type_name());
}

std::string text_field(std::string_view field, const Json& value) {
    if (!value.is_string()) wrong_type(field, "text", value);
    return value.get<std::string>();
}

// Null becomes an empty optional while "" stays a present, empty text; optional_json keeps the
// same distinction on the way out.
std::optional<std::string> optional_text_field(std::string_view field, const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) wrong_type(field, "text or null", value);
    return value.get<std::string>();
}

DateTime datetime_field(std::string_view field, const Json& value) {
    if (!value.is_string()) wrong_type(field, "ISO date-time text", value);
    return parse_datetime(value.get_ref<const std::string&>());
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// ---- date-times --------------------------------------------------------------------------

DateTime local_now() {
    using namespace std::chrono;
    // Rounding comes before the split into seconds, so a carry reaches them: 12.9999996 s becomes
    // 13.000000, not second 12 with a fraction of 1000000.
    auto now = round<microseconds>(core::clock().now());
    auto secs = floor<seconds>(now);
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. The result is local
    // wall-clock time and carries no UTC offset; the fraction localtime_r cannot hold is added
    // back below.
    local_days day{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                   std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
    return DateTime{day.time_since_epoch() + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec} +
                    (now - secs)};
}

// The fraction is left out when it is zero, so a four-digit year gives 19 or 26 characters, and
// parse_datetime reads either back to the same value.
std::string format_datetime(DateTime value) {
    using namespace std::chrono;
    // floor rounds towards the past, which keeps the time of day non-negative before 1970 too: one
    // microsecond before the epoch is the previous day at 23:59:59.999999.
    auto day = floor<days>(value);
    year_month_day ymd{day};
    hh_mm_ss<microseconds> hms{value - day};
    const int y = static_cast<int>(ymd.year());
    if (y < 0 || y > 9999) {   // outside what four digits hold: the general formatting
        char buffer[48];
        int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", y,
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                              static_cast<int>(hms.seconds().count()));
        std::string out(buffer, static_cast<std::size_t>(n));
        if (auto micros = hms.subseconds().count(); micros != 0) {
            std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micros));
            out += buffer;
        }
        return out;
    }
    // Written digit by digit: this runs for every ticket of every save.
    char text[26];
    // Fills from the right and pads with zeros: put(20, 42, 6) writes "000042". Higher digits that
    // do not fit would be dropped silently, so `v` must be non-negative and fit in `digits`.
    auto put = [&](std::size_t at, long long v, int digits) {
        for (int i = digits - 1; i >= 0; --i, v /= 10) text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    };
    put(0, y, 4);
    text[4] = '-';
    put(5, static_cast<unsigned>(ymd.month()), 2);
    text[7] = '-';
    put(8, static_cast<unsigned>(ymd.day()), 2);
    text[10] = 'T';
    put(11, hms.hours().count(), 2);
    text[13] = ':';
    put(14, hms.minutes().count(), 2);
    text[16] = ':';
    put(17, hms.seconds().count(), 2);
    // Length of the text up to the seconds. The rest of the array is uninitialised unless a
    // fraction is written, so `size` must grow with it.
    std::size_t size = 19;
    if (auto micros = hms.subseconds().count(); micros != 0) {
        text[19] = '.';
        put(20, micros, 6);
        size = 26;
    }
    return std::string(text, size);
}

// Accepts a date alone (taken as midnight) or a date, 'T' or a space, and HH:MM with optional
// seconds and a fraction of one to six digits. Any other text throws ValueError.
DateTime parse_datetime(std::string_view text) {
    using namespace std::chrono;
    auto fail = [&]() -> DateTime {
        throw core::ValueError("Invalid isoformat string: " + core::pytext::repr_text(text));
    };
    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    long long micros = 0;
    // The order of these tests matters: each read moves `pos`, and the bounds test must come
    // before `text[pos++]`, so a text that ends early fails instead of being read past its end.
    if (!read_digits(text, pos, 4, y) || pos >= text.size() || text[pos++] != '-' || !read_digits(text, pos, 2, mo) ||
        pos >= text.size() || text[pos++] != '-' || !read_digits(text, pos, 2, d)) {
        return fail();
    }
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != ' ') return fail();
        ++pos;
        if (!read_digits(text, pos, 2, h) || pos >= text.size() || text[pos++] != ':' ||
            !read_digits(text, pos, 2, mi)) {
            return fail();
        }
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!read_digits(text, pos, 2, s)) return fail();
            if (pos < text.size() && text[pos] == '.') {
                ++pos;
                std::size_t digits = 0;
                while (pos < text.size() && digits < 6 && text[pos] >= '0' && text[pos] <= '9') {
                    micros = micros * 10 + (text[pos] - '0');
                    ++pos;
                    ++digits;
                }
                if (digits == 0) return fail();
                // Scales a short fraction to microseconds: ".5" is read as 5 and multiplied by ten
                // five times, giving 500000.
                for (std::size_t i = digits; i < 6; ++i) micros *= 10;
            }
        }
        // Whatever is left over is refused, such as a seventh fraction digit, "Z" or an offset
        // like "+03:00".
        if (pos != text.size()) return fail();
    }
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // read_digits checks only the shape, so ranges are tested here, before the date is converted:
    // 30 February, hour 24 and second 60 all fail.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return fail();
    return DateTime{local_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} + microseconds{micros}};
}

// ---- Ticket ------------------------------------------------------------------------------

void Ticket::adicionar_historico(std::string_view acao, std::string_view detalhes) {
    Json entry = Json::object();
    entry["data"] = format_datetime(local_now());
    entry["acao"] = std::string(acao);
    entry["detalhes"] = std::string(detalhes);
    historico.push_back(std::move(entry));
    // Set last, from a second clock reading, so it can be slightly later than the entry's own
    // "data".
    data_atualizacao = local_now();
}

// The member order here is the order in the file, and append_ticket in tickets_file.cpp must write
// the same members in the same form. A new field also needs a branch in _ticket_from_dict, which
// refuses names it does not know.
Json _ticket_to_dict(const Ticket& ticket) {
    return core::JsonObject(14)
        .add("protocolo", ticket.protocolo)
        .add("tipo", ticket.tipo)
        .add("descricao", ticket.descricao)
        .add("email_usuario", ticket.email_usuario)
        .add("nome_usuario", ticket.nome_usuario)
        .add("telefone_usuario", ticket.telefone_usuario)
        .add("prioridade", ticket.prioridade)
        .add("status", ticket.status)
        .add("categoria", ticket.categoria)
        .add("data_criacao", format_datetime(ticket.data_criacao))
        .add("data_atualizacao", format_datetime(ticket.data_atualizacao))
        .add("resposta", optional_json(ticket.resposta))
        .add("atendente", optional_json(ticket.atendente))
        .add("historico", Json::array_t(ticket.historico.begin(), ticket.historico.end()))
        .done();
}

// The two date-times and the four fields tracked by flags must be present; other absent fields
// keep the defaults of Ticket.
Ticket _ticket_from_dict(const Json& ticket_data) {
    if (!ticket_data.is_object()) {
        throw core::TypeError(std::string("a ticket must be a JSON object, got ") + ticket_data.type_name());
    }
    // Checked ahead of the lookups below, so a missing date-time is a KeyError with its name,
    // whereas the other required fields give a TypeError at the end.
    for (const char* key : {"data_criacao", "data_atualizacao"}) {
        if (!ticket_data.contains(key)) throw core::KeyError(core::pytext::repr_text(key));
    }
    Ticket ticket{.data_criacao = datetime_field("data_criacao", ticket_data["data_criacao"]),
                  .data_atualizacao = datetime_field("data_atualizacao", ticket_data["data_atualizacao"])};
    // Flags record presence because an empty text is an accepted value and could not be told from
    // a missing field.
    bool seen_protocolo = false, seen_tipo = false, seen_descricao = false, seen_email = false;
    for (const auto& [key, value] : ticket_data.items()) {
        if (key == "protocolo") {
            ticket.protocolo = text_field(key, value);
            seen_protocolo = true;
        } else if (key == "tipo") {
            ticket.tipo = text_field(key, value);
            seen_tipo = true;
        } else if (key == "descricao") {
            ticket.descricao = text_field(key, value);
            seen_descricao = true;
        } else if (key == "email_usuario") {
            ticket.email_usuario = text_field(key, value);
            seen_email = true;
        } else if (key == "nome_usuario") ticket.nome_usuario = text_field(key, value);
        else if (key == "telefone_usuario") ticket.telefone_usuario = text_field(key, value);
        else if (key == "prioridade") ticket.prioridade = text_field(key, value);
        else if (key == "status") ticket.status = text_field(key, value);
        else if (key == "categoria") ticket.categoria = text_field(key, value);
        else if (key == "data_criacao" || key == "data_atualizacao") continue;
        else if (key == "resposta") ticket.resposta = optional_text_field(key, value);
        else if (key == "atendente") ticket.atendente = optional_text_field(key, value);
        else if (key == "historico") {
            if (!value.is_array()) wrong_type(key, "a list", value);
            // Entries are copied without checking their shape; entry_time in tickets_file.cpp
            // copes with ones that are not objects.
            ticket.historico.assign(value.begin(), value.end());
        } else {
            // An unknown field is an error because _ticket_to_dict would not write it back, and
            // the next save would lose it.
            throw core::TypeError("Ticket got an unexpected field " + core::pytext::repr_text(key));
        }
    }
    const std::pair<const char*, bool> required[] = {
        {"protocolo", seen_protocolo}, {"tipo", seen_tipo}, {"descricao", seen_descricao}, {"email_usuario", seen_email}};
    for (const auto& [name, seen] : required) {
        if (!seen) {
            throw core::TypeError(std::string("Ticket is missing the required field ") + core::pytext::repr_text(name));
        }
    }
    return ticket;
}

// ---- Bucket ------------------------------------------------------------------------------

std::shared_ptr<Ticket> Bucket::find(const std::string& key) const {
    // Gives null for an unknown key. Otherwise the caller shares the bucket's own ticket, so
    // changes made through the pointer show in the bucket.
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : items_[it->second].second;
}

// Replacing a ticket keeps its place, so the order of items_, which the saved document follows, is
// that of first insertion. The ticket must not be null: the writers dereference it.
void Bucket::put(const std::string& key, std::shared_ptr<Ticket> ticket) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        items_[it->second].second = std::move(ticket);
        return;
    }
    // index_ maps a key to its position in items_, so the size is taken before the append: with
    // two items stored, the new one gets position 2.
    index_.emplace(key, items_.size());
    items_.emplace_back(key, std::move(ticket));
}

}  // namespace vendrask::agents::feedback::storage
