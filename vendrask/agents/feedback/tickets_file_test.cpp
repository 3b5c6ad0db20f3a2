/*
 * Compares what the tickets file functions write, read, digest and merge with what a second,
 * simpler route gives for the same tickets. The main path runs from sample tickets through buckets
 * to document_text, whose callback hands out a digest per ticket; those digests then answer the
 * reader's question whether a ticket is already held. The writer is measured against the indented
 * dump of build_document, and the reader that skips held tickets against a read of the same text
 * parsed whole. The merge tests start both sides from copies of one base and check fields, history
 * order and the version carried over. Tests share no state: those that need a file make their own
 * temporary directory and write the text before each read.
 */
#include "vendrask/agents/feedback/tickets_file.hpp"

#include "core/json.hpp"
#include "core/pytext.hpp"
#include "testing/guards.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace st = vendrask::agents::feedback::storage;
namespace tf = vendrask::agents::feedback::tickets_file;
using vendrask::core::Json;

namespace {

// Builds a wall-clock time with no zone applied. The last argument counts microseconds and is not
// a decimal fraction: 450000 is written as .450000, but 1 as .000001.
st::DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long us = 0) {
    using namespace std::chrono;
    return st::DateTime{local_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} + minutes{mi} +
                        seconds{s} + microseconds{us}};
}

// Tickets with what the file must carry through unchanged: non-ASCII text, every escape,
// invalid UTF-8, absent and present optional fields, empty and nested history.
std::vector<std::shared_ptr<st::Ticket>> rich_tickets() {
    // The order matters to the callers: index 0 is the plain ticket, index 1 the one with every
    // field set, index 2 the one with a lower-case number. Tests pick tickets by these positions
    // and change index 1 where they need fields and history to alter.
    std::vector<std::shared_ptr<st::Ticket>> out;
    auto plain = std::make_shared<st::Ticket>(st::Ticket{.protocolo = "TKT-20240305-00000A",
                                                         .tipo = "duvida",
                                                         .descricao = "Como altero meu plano?",
                                                         .email_usuario = "ana@example.com",
                                                         .data_criacao = at(2024, 3, 5, 14, 7, 9),
                                                         .data_atualizacao = at(2024, 3, 5, 14, 7, 9)});
    out.push_back(plain);
    // The NUL is added as a one-character std::string because a literal would end at it when
    // concatenated. Each hex escape is followed by a character that is not a hex digit, or by
    // another escape, since a hex escape takes in as many digits as it finds. \xff can never occur
    // in UTF-8, and \xc3 followed by a space is a lead byte without its continuation.
    auto rich = std::make_shared<st::Ticket>(st::Ticket{
        .protocolo = "TKT-20240305-00000B",
        .tipo = "reclamacao",
        .descricao = "Não consigo: \"aspas\", barra \\ e / tab\tnova\nlinha\r, nulo " + std::string(1, '\0') +
                     " del \x7f unidade \x1f, 😀 € 中文, ruim \xff\xc3 fim",
        .email_usuario = "joão@exemplo.com.br",
        .nome_usuario = "João Conceição",
        .telefone_usuario = "+55 11 91234-5678",
        .prioridade = "urgente",
        .status = "em_andamento",
        .categoria = "cobrança",
        .data_criacao = at(2024, 3, 5, 14, 7, 9, 120000),
        .data_atualizacao = at(2024, 3, 6, 8, 0, 0, 1),
        .resposta = "Olá! Já verificamos 👍",
        .atendente = "Zé"});
    rich->historico.push_back(Json{{"data", "2024-03-05T14:07:09"}, {"acao", "criado"}, {"detalhes", ""}});
    // Parsed from text so that the entry holds what a file could bring in: a negative number, a
    // fraction, an exponent, null, empty containers, a control character and a surrogate pair. It
    // must stay an object with "acao" at index 1, because the digest test changes that member.
    rich->historico.push_back(vendrask::core::loads(
        R"({"data": "2024-03-06T08:00:00.000001", "acao": "nota", "detalhes": {"itens": [1, -2, 2.5, 1e+16, true, null, [], {}], "texto": "ação \u0001 \ud83d\ude00"}, "x": [[{"y": []}]]})"));
    // The history is not limited to objects, so a bare string and an empty array go through the
    // writer, the reader and the digest as well.
    rich->historico.push_back(Json("uma entrada que não é objeto"));
    rich->historico.push_back(Json::array());
    out.push_back(rich);
    // Copies the ticket itself, not the pointer, so the changes below leave the plain ticket as it
    // was.
    auto other = std::make_shared<st::Ticket>(*plain);
    other->protocolo = "tkt-minúsculo";
    // An answer that is present but empty, where the plain ticket has none at all; the file must
    // keep the two apart.
    other->resposta = "";
    other->historico.push_back(Json::object());
    out.push_back(other);
    return out;
}

// Keys each ticket by its own number and shares the pointers instead of copying tickets, so one
// ticket can stand in several buckets and a change made through any of them would show in all.
// keyed_bucket is the helper for keys that differ from the numbers.
st::TenantBuckets buckets_of(const std::vector<std::pair<std::string, std::vector<std::shared_ptr<st::Ticket>>>>& all) {
    st::TenantBuckets buckets;
    for (const auto& [tenant, tickets] : all) {
        auto bucket = std::make_shared<st::Bucket>();
        for (const auto& t : tickets) bucket->put(t->protocolo, t);
        buckets.emplace_back(tenant, bucket);
    }
    return buckets;
}

}  // namespace

// The file's text written straight from the tickets is the text of the JSON document of
// the same buckets, byte for byte, in both layouts and with empty buckets.
TEST(TicketsFileText, SameBytesAsTheDocumentWriter) {
    const auto tickets = rich_tickets();
    const std::string def(st::detail::DEFAULT_TENANT_KEY);
    // In the "tenants" case the same tickets stand under the default bucket and under another
    // tenant, so a digest can be matched to its ticket only by tenant and key together. The last
    // case puts an empty tenant before the default bucket: with no ticket outside the default, the
    // single-bucket layout is due.
    const std::vector<std::pair<std::string, st::TenantBuckets>> cases = {
        {"no buckets", buckets_of({})},
        {"default bucket, empty", buckets_of({{def, {}}})},
        {"default bucket", buckets_of({{def, tickets}})},
        {"tenants", buckets_of({{def, tickets}, {"acme", {tickets[1]}}, {"über \"x\"", {tickets[0], tickets[2]}}})},
        {"tenant without default", buckets_of({{"acme", tickets}})},
        {"tenant bucket empty", buckets_of({{"acme", {}}, {def, {tickets[0]}}})},
    };
    for (const auto& [name, buckets] : cases) {
        // The reference text is built by the slower route through a whole JSON document, so a
        // difference in escaping, spacing or member order shows up as a differing byte.
        const std::string expected = vendrask::core::dumps_indented(tf::build_document(buckets), 2);
        std::map<std::pair<std::string, std::string>, std::size_t> digests;
        const std::string text = tf::document_text(buckets, [&](const std::string& tenant, const std::string& key,
                                                                std::size_t digest) {
            digests.emplace(std::pair{tenant, key}, digest);
        });
        EXPECT_EQ(text, expected) << name;
        // Each ticket is reported once, with the digest its content has anywhere.
        std::size_t count = 0;
        // Walks the buckets rather than the reported digests, so that a ticket the writer failed
        // to report is found missing.
        for (const auto& [tenant, bucket] : buckets) {
            for (const auto& [key, ticket] : bucket->items()) {
                ++count;
                auto it = digests.find({tenant, key});
                ASSERT_NE(it, digests.end()) << name;
                EXPECT_EQ(it->second, tf::ticket_digest(*ticket)) << name;
            }
        }
        // The loop above shows that no ticket is missing; equal counts show that nothing else was
        // reported. The "tenants" case gives 3 + 1 + 2 = 6.
        EXPECT_EQ(digests.size(), count) << name;
    }
}

// What the writer wrote reads back as the same tickets.
TEST(TicketsFileText, ReadsBackAsTheSameTickets) {
    vendrask::testing::TempDir dir;
    const auto path = dir.path() / "tickets.json";
    const auto buckets = buckets_of({{"acme", rich_tickets()}});
    {
        // The inner scope closes the stream, which flushes it, before the file is read below.
        // Binary mode keeps the bytes as the writer gave them.
        std::ofstream out(path, std::ios::binary);
        out << tf::document_text(buckets);
    }
    // Without a held callback nothing is left out, so every ticket written must be listed.
    const tf::FileContent content = tf::read_file_content(path);
    ASSERT_FALSE(content.error);
    ASSERT_EQ(content.buckets.size(), 1u);
    const auto& read = content.buckets[0].tickets;
    const auto& written = buckets[0].second->items();
    // Must stop the test on a mismatch, because the loop indexes both lists with the size of one.
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].first, written[i].first);
        // Digests are taken from a ticket's text in the file, so this compares what the file can
        // carry, invalid UTF-8 included, rather than the bytes in memory.
        EXPECT_EQ(tf::ticket_digest(read[i].second), tf::ticket_digest(*written[i].second));
    }
}

// Tickets that differ in any field (a history entry included) have different digests.
TEST(TicketsFileText, DigestFollowsEveryField) {
    // The ticket at index 1 has all thirteen single fields set and a history, so each change below
    // really alters something. On the plain ticket, resetting the absent answer would leave the
    // digest as it was.
    const st::Ticket base = *rich_tickets()[1];
    const std::vector<std::pair<std::string, std::function<void(st::Ticket&)>>> changes = {
        {"protocolo", [](st::Ticket& t) { t.protocolo += "X"; }},
        {"tipo", [](st::Ticket& t) { t.tipo = "duvida"; }},
        {"descricao", [](st::Ticket& t) { t.descricao += "."; }},
        {"email", [](st::Ticket& t) { t.email_usuario = "x@y"; }},
        {"nome", [](st::Ticket& t) { t.nome_usuario.clear(); }},
        {"telefone", [](st::Ticket& t) { t.telefone_usuario = "1"; }},
        {"prioridade", [](st::Ticket& t) { t.prioridade = "baixa"; }},
        {"status", [](st::Ticket& t) { t.status = "fechado"; }},
        {"categoria", [](st::Ticket& t) { t.categoria = "x"; }},
        {"criacao", [](st::Ticket& t) { t.data_criacao += std::chrono::microseconds(1); }},
        {"atualizacao", [](st::Ticket& t) { t.data_atualizacao += std::chrono::seconds(1); }},
        {"resposta none", [](st::Ticket& t) { t.resposta.reset(); }},
        {"resposta empty", [](st::Ticket& t) { t.resposta = ""; }},
        {"atendente", [](st::Ticket& t) { t.atendente.reset(); }},
        {"historico entry", [](st::Ticket& t) { t.historico[1]["acao"] = "outra"; }},
        {"historico added", [](st::Ticket& t) { t.historico.push_back(Json::object()); }},
        {"historico emptied", [](st::Ticket& t) { t.historico.clear(); }},
    };
    const std::size_t digest = tf::ticket_digest(base);
    // A copy must give the same digest: it depends on content and not on which object holds it.
    EXPECT_EQ(tf::ticket_digest(st::Ticket(base)), digest);
    for (const auto& [name, change] : changes) {
        // Starts each change from a fresh copy, so that a field missing from the digest cannot be
        // hidden by an earlier change.
        st::Ticket changed = base;
        change(changed);
        EXPECT_NE(tf::ticket_digest(changed), digest) << name;
    }
}

// Date-times as the file writes them, across the range of four-digit years.
TEST(TicketsFileText, DateTimesAsTheFileWritesThem) {
    struct Case {
        st::DateTime value;
        const char* text;
    };
    // The fraction is left out when it is zero and otherwise has six digits; the year is padded to
    // four. The 1969 case lies half a second before the epoch, at -500000 microseconds: rounding
    // toward zero to whole seconds would give 1970-01-01T00:00:00, so the split into date, time
    // and fraction has to round down.
    const Case cases[] = {
        {at(2024, 3, 5, 14, 7, 9), "2024-03-05T14:07:09"},
        {at(2024, 3, 5, 14, 7, 9, 1), "2024-03-05T14:07:09.000001"},
        {at(2024, 12, 31, 23, 59, 59, 999999), "2024-12-31T23:59:59.999999"},
        {at(1, 1, 1, 0, 0, 0), "0001-01-01T00:00:00"},
        {at(999, 2, 28, 1, 2, 3, 450000), "0999-02-28T01:02:03.450000"},
        {at(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59"},
        {at(1969, 12, 31, 23, 59, 59, 500000), "1969-12-31T23:59:59.500000"},
    };
    for (const auto& c : cases) {
        // Both directions are checked on each value, so a mistake that the formatter and the
        // parser share still fails against the literal text.
        EXPECT_EQ(st::format_datetime(c.value), c.text);
        EXPECT_EQ(st::parse_datetime(c.text), c.value) << c.text;
    }
}

namespace {

// Replaces whatever the file held, which lets a test write one path many times. The stream closes
// on return, so the text is on file before the caller reads it.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Gives an empty string when the read had no error. The message inside an exception_ptr can only
// be reached by throwing it again, and it is copied into the result before the exception goes
// away.
std::string error_text(const tf::FileContent& content) {
    if (!content.error) return {};
    try {
        std::rethrow_exception(content.error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace

// After another writer changed one ticket, a reader that holds the others with their
// digests gets that ticket alone, with the other writer's content, in both layouts.
TEST(TicketsFileRead, OnlyTheTicketAnotherWriterChangedIsRead) {
    vendrask::testing::TempDir dir;
    const auto path = dir.path() / "tickets.json";
    const std::string def(st::detail::DEFAULT_TENANT_KEY);
    // Both layouts take the same steps; with tenants, a second bucket that the other writer leaves
    // alone is added.
    for (const bool tenants : {false, true}) {
        const auto ours = rich_tickets();
        const auto buckets = tenants ? buckets_of({{def, ours}, {"acme", {ours[0]}}}) : buckets_of({{def, ours}});
        std::map<std::pair<std::string, std::string>, std::size_t> held;
        // Writing and noting the digests happen in one call, so `held` describes exactly the first
        // text: 3 tickets in the single-bucket layout, 4 with tenants.
        write_text(path, tf::document_text(buckets, [&](const std::string& tenant, const std::string& key,
                                                        std::size_t digest) { held[{tenant, key}] = digest; }));
        // The other writer's file: one ticket of the default bucket changed.
        auto theirs = std::make_shared<st::Ticket>(*ours[1]);
        theirs->status = "fechado";
        theirs->historico.push_back(Json{{"acao", "fechado"}});
        // Copies the pointers and then swaps one slot, so the other tickets are the same objects
        // and give the same text as in the first write.
        auto others = ours;
        others[1] = theirs;
        // Overwrites the file while `held` still describes the earlier text, which is the position
        // of a process that has not yet seen another's save.
        write_text(path, tf::document_text(tenants ? buckets_of({{def, others}, {"acme", {ours[0]}}})
                                                   : buckets_of({{def, others}})));
        std::size_t asked = 0;
        const tf::FileContent content =
            tf::read_file_content(path, [&](const std::string& tenant, const std::string& key, std::size_t digest) {
                // Counts the questions as well as answering them: the reader is expected to ask
                // about each ticket once, the unchanged ones included.
                ++asked;
                auto it = held.find({tenant, key});
                return it != held.end() && it->second == digest;
            });
        ASSERT_FALSE(content.error) << error_text(content);
        EXPECT_TRUE(content.layout_known);
        EXPECT_EQ(content.tenants_layout, tenants);
        EXPECT_EQ(asked, held.size());
        ASSERT_EQ(content.buckets.size(), tenants ? 2u : 1u);
        EXPECT_EQ(content.buckets[0].tenant, def);
        // The unchanged tickets were answered with true and are left out; the list must hold one
        // ticket before its first element is looked at.
        ASSERT_EQ(content.buckets[0].tickets.size(), 1u);
        EXPECT_EQ(content.buckets[0].tickets[0].first, theirs->protocolo);
        EXPECT_EQ(tf::ticket_digest(content.buckets[0].tickets[0].second), tf::ticket_digest(*theirs));
        EXPECT_EQ(content.buckets[0].tickets[0].second.status, "fechado");
        // A bucket whose tickets are all held is still listed, empty, so the caller can tell it
        // from a bucket that is gone from the file.
        if (tenants) {
            EXPECT_EQ(content.buckets[1].tenant, "acme");
            EXPECT_TRUE(content.buckets[1].tickets.empty());
        }
    }
}

// A file in another layout than the writer's (other spacing, escaped keys, other members,
// trailing text) is read whole as before: every ticket is listed though the reader holds
// them all as written.
TEST(TicketsFileRead, OtherLayoutsAreReadWhole) {
    vendrask::testing::TempDir dir;
    const auto path = dir.path() / "tickets.json";
    const std::string def(st::detail::DEFAULT_TENANT_KEY);
    const auto tickets = rich_tickets();
    const auto flat = buckets_of({{def, tickets}});
    const auto multi = buckets_of({{def, {tickets[0]}}, {"acme", {tickets[1], tickets[2]}}});
    // What the reader holds: every ticket as the writer wrote it.
    std::map<std::pair<std::string, std::string>, std::size_t> held;
    // Both texts are noted into one map. The ticket at index 0 is written under the default bucket
    // in both, with the same digest, so the map ends with 3 + 3 - 1 = 5 entries and covers every
    // ticket of every case.
    const auto note = [&](const std::string& tenant, const std::string& key, std::size_t digest) {
        held[{tenant, key}] = digest;
    };
    const std::string flat_text = tf::document_text(flat, note);
    const std::string multi_text = tf::document_text(multi, note);
    const auto holds = [&](const std::string& tenant, const std::string& key, std::size_t digest) {
        auto it = held.find({tenant, key});
        return it != held.end() && it->second == digest;
    };
    // Changes the first occurrence only. A pattern that is not found fails the test through
    // EXPECT, since ASSERT cannot be used in a function that returns a value; otherwise a case
    // could pass on unchanged text.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::size_t>> buckets;   // tenant, ticket count
        bool tenants;
    };
    const std::vector<Case> cases = {
        {"flat, compact", vendrask::core::dumps(tf::build_document(flat)), {{def, 3}}, false},
        {"flat, indent 4", vendrask::core::dumps_indented(tf::build_document(flat), 4), {{def, 3}}, false},
        {"flat, trailing line break", flat_text + "\n", {{def, 3}}, false},
        // Only that ticket's text differs from what was written: it alone is read.
        {"flat, a ticket's line indented by hand", replaced(flat_text, "\n      \"tipo\"", "\n     \"tipo\""),
         {{def, 1}}, false},
        {"flat, an escaped key", replaced(flat_text, "\"TKT-20240305-00000A\": {", "\"TKT-20240305-00000\\u0041\": {"),
         {{def, 3}}, false},
        {"flat, spaces before a key", replaced(flat_text, "\"TKT-20240305-00000A\": {", "\"TKT-20240305-00000A\" : {"),
         {{def, 3}}, false},
        {"tenants, compact", vendrask::core::dumps(tf::build_document(multi)), {{def, 1}, {"acme", 2}}, true},
        {"tenants, indent 1", vendrask::core::dumps_indented(tf::build_document(multi), 1), {{def, 1}, {"acme", 2}},
         true},
        {"tenants, no version", replaced(multi_text, "\"version\": 2,\n  ", ""), {{def, 1}, {"acme", 2}}, true},
        {"tenants, members reordered",
         "{\"tenants\": " + vendrask::core::dumps(tf::build_document(multi)["tenants"]) + ", \"version\": 2}",
         {{def, 1}, {"acme", 2}}, true},
    };
    for (const auto& c : cases) {
        write_text(path, c.text);
        const tf::FileContent content = tf::read_file_content(path, holds);
        ASSERT_FALSE(content.error) << c.name << ": " << error_text(content);
        EXPECT_TRUE(content.layout_known) << c.name;
        EXPECT_EQ(content.tenants_layout, c.tenants) << c.name;
        ASSERT_EQ(content.buckets.size(), c.buckets.size()) << c.name;
        for (std::size_t i = 0; i < c.buckets.size(); ++i) {
            EXPECT_EQ(content.buckets[i].tenant, c.buckets[i].first) << c.name;
            EXPECT_EQ(content.buckets[i].tickets.size(), c.buckets[i].second) << c.name;
        }
        // In each case the first ticket listed is the plain one, and neither spacing nor escapes
        // may change its content.
        EXPECT_EQ(content.buckets[0].tickets[0].second, *tickets[0]) << c.name;
    }
    // The writer's own layout, held whole: nothing to read.
    write_text(path, multi_text);
    // The control for the cases above: the same callback on the writer's untouched text leaves
    // both buckets empty, so full lists there come from the layout and not from a callback that
    // refuses everything.
    const tf::FileContent unchanged = tf::read_file_content(path, holds);
    ASSERT_FALSE(unchanged.error);
    ASSERT_EQ(unchanged.buckets.size(), 2u);
    EXPECT_TRUE(unchanged.buckets[0].tickets.empty());
    EXPECT_TRUE(unchanged.buckets[1].tickets.empty());
}

// A ticket whose text is broken (not JSON, or not a ticket) in a file otherwise in the
// writer's layout gives the error a whole read gives, with the tickets before it.
TEST(TicketsFileRead, ABrokenTicketGivesTheErrorOfAWholeRead) {
    vendrask::testing::TempDir dir;
    const auto path = dir.path() / "tickets.json";
    const std::string def(st::detail::DEFAULT_TENANT_KEY);
    // Only the second ticket has the type "reclamacao", so each replacement below breaks that
    // ticket and leaves a good one on either side of it.
    const std::string text = tf::document_text(buckets_of({{def, rich_tickets()}}));
    struct Case {
        const char* name;
        std::string from, to;
        std::string error;          // a part of the error's text
        std::size_t tickets_before; // listed though the read stopped
    };
    // Text that is not JSON fails before any ticket is built, so none is listed. A number as the
    // type is valid JSON and fails when the second ticket is converted, so the first is listed.
    // The 5000 brackets are balanced and are refused for their depth alone.
    const std::vector<Case> cases = {
        {"not JSON", "\"tipo\": \"reclamacao\"", "\"tipo\": reclamacao", "is not valid JSON (line ", 0},
        {"not a ticket", "\"tipo\": \"reclamacao\"", "\"tipo\": 5", "ticket 2 of bucket 1 could not be read", 1},
        {"unbalanced", "\"tipo\": \"reclamacao\"", "\"tipo\": [\"reclamacao\"", "is not valid JSON (line ", 0},
        {"too deep", "\"tipo\": \"reclamacao\"", "\"tipo\": " + std::string(5000, '[') + std::string(5000, ']'),
         "is not valid JSON", 0},
    };
    for (const auto& c : cases) {
        std::string broken = text;
        const auto at = broken.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.name;
        broken.replace(at, c.from.size(), c.to);
        write_text(path, broken);
        // Reads once without a callback and once with one that holds nothing; the error and the
        // tickets listed before it must be the same.
        for (const bool with_held : {false, true}) {
            const tf::FileContent content =
                with_held ? tf::read_file_content(path, [](const std::string&, const std::string&,
                                                           std::size_t) { return false; })
                          : tf::read_file_content(path);
            ASSERT_TRUE(content.error) << c.name;
            EXPECT_NE(error_text(content).find(c.error), std::string::npos) << c.name << ": " << error_text(content);
            // A read that stops early may list no bucket at all, so the first one is looked at
            // only when it exists.
            const std::size_t listed = content.buckets.empty() ? 0 : content.buckets[0].tickets.size();
            EXPECT_EQ(listed, c.tickets_before) << c.name;
        }
    }
}

namespace {

// A bucket whose members carry the given keys (which need not be the tickets' numbers).
st::BucketPtr keyed_bucket(const std::vector<std::pair<std::string, st::Ticket>>& members) {
    // Takes the key from the pair and not from the ticket's number, which is how members such as
    // "tkt-1" and "TKT-1" get into one bucket. Each ticket is copied into an object of its own.
    auto bucket = std::make_shared<st::Bucket>();
    for (const auto& [key, ticket] : members) bucket->put(key, std::make_shared<st::Ticket>(ticket));
    return bucket;
}

// Nested arrays, `levels` deep.
Json nested(int levels) {
    // The innermost array counts as the first level, so the loop starts at 1: nested(1) is [] and
    // nested(3) is [[[]]].
    Json value = Json::array();
    for (int i = 1; i < levels; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

using Held = std::map<std::pair<std::string, std::string>, st::Ticket>;   // (store bucket, number) -> ticket

// The file may name the default tenant by its key or by an empty string; both lead to the same
// bucket of the store.
std::string store_bucket(const std::string& tenant) {
    return tenant.empty() ? std::string(st::detail::DEFAULT_TENANT_KEY) : tenant;
}

// What a reader holding `held` ends with, as the store takes a read in: the held tickets,
// then each listed ticket stored under its upper-cased key (a number already there keeps
// its place and takes the later ticket); with the read's error and layout.
std::string outcome(const tf::FileContent& content, const Held& held) {
    std::vector<std::pair<std::string, Json>> tickets;
    std::map<std::string, std::size_t> at;
    auto put = [&](const std::string& id, const st::Ticket& ticket) {
        // The size before the insertion is the index the new ticket will get. With "TKT-1" held at
        // index 0, a listed "tkt-1" finds that index and replaces the content there, so the order
        // of first appearance stays.
        auto [it, added] = at.emplace(id, tickets.size());
        if (added) tickets.emplace_back(id, st::_ticket_to_dict(ticket));
        else tickets[it->second].second = st::_ticket_to_dict(ticket);
    };
    // Held tickets go in first, so one that the reader skipped and one that it listed with the
    // same content end in the same place and give the same text.
    for (const auto& [id, ticket] : held) put(id.first + "/" + id.second, ticket);
    for (const auto& bucket : content.buckets) {
        for (const auto& [key, ticket] : bucket.tickets) {
            put(store_bucket(bucket.tenant) + "/" + vendrask::core::pytext::upper(key), ticket);
        }
    }
    std::string out = "error: " + error_text(content) + "\nlayout known: " + std::to_string(content.layout_known) +
                      ", tenants: " + std::to_string(content.tenants_layout) + "\n";
    for (const auto& [id, ticket] : tickets) out += id + " = " + vendrask::core::dumps(ticket) + "\n";
    return out;
}

}  // namespace

// The reader that walks the writer's layout and skips the tickets the reader holds gives
// what a whole read of the same file gives (its text with a line break after it, which
// only a whole read takes), the tickets held included: on members whose keys differ only
// in letter case (the later one wins) and at the document's depth limit.
TEST(TicketsFileRead, TheLayoutReaderGivesWhatAWholeReadGives) {
    vendrask::testing::TempDir dir;
    const auto path = dir.path() / "tickets.json";
    const std::string def(st::detail::DEFAULT_TENANT_KEY);
    const st::Ticket ours{.protocolo = "TKT-1",
                          .tipo = "duvida",
                          .descricao = "Como altero meu plano?",
                          .email_usuario = "ana@example.com",
                          .data_criacao = at(2024, 3, 5, 14, 7, 9),
                          .data_atualizacao = at(2024, 3, 5, 14, 7, 9)};
    st::Ticket theirs = ours;
    theirs.protocolo = "tkt-1";
    theirs.status = "fechado";
    st::Ticket accented = ours;
    accented.protocolo = "TKT-AÇÃO";
    st::Ticket accented_lower = theirs;
    accented_lower.protocolo = "tkt-ação";
    st::Ticket other = ours;
    other.protocolo = "TKT-2";
    other.descricao = "Outro";
    // A ticket whose history nests so that the file is `depth` deep in a layout whose
    // tickets stand `above` containers deep (2 in the single-bucket layout, 3 with tenants).
    auto deep = [&](int depth, int above) {
        st::Ticket t = other;
        // Subtracts the containers around the ticket, the ticket and its history list. For a depth
        // of 1000 that leaves 1000 - 2 - 2 = 996 nested arrays in the single-bucket layout and 995
        // with tenants.
        t.historico.push_back(nested(depth - above - 2));   // the ticket and its history list
        return t;
    };
    struct Case {
        std::string name;
        st::TenantBuckets buckets;
        Held held;
    };
    // Skipping by digest alone would go wrong when two keys meet in one number. With "tkt-1"
    // (theirs) before "TKT-1" (ours, held), leaving out the held one would list theirs alone and
    // the store would end with theirs, while a whole read ends with ours because the later member
    // wins. The two buckets of the default tenant set the same trap across buckets.
    std::vector<Case> cases = {
        {"nothing shared", {{def, keyed_bucket({{"TKT-1", ours}, {"TKT-2", other}})}}, {{{def, "TKT-1"}, ours}}},
        {"a lower-case member before the held one",
         {{def, keyed_bucket({{"tkt-1", theirs}, {"TKT-1", ours}})}},
         {{{def, "TKT-1"}, ours}}},
        {"a lower-case member after the held one",
         {{def, keyed_bucket({{"TKT-1", ours}, {"tkt-1", theirs}})}},
         {{{def, "TKT-1"}, ours}}},
        {"the later member held", {{def, keyed_bucket({{"TKT-1", ours}, {"tkt-1", theirs}})}}, {{{def, "TKT-1"}, theirs}}},
        {"accented keys", {{def, keyed_bucket({{"tkt-ação", accented_lower}, {"TKT-AÇÃO", accented}})}},
         {{{def, "TKT-AÇÃO"}, accented}}},
        {"two buckets of the default tenant",
         {{def, keyed_bucket({{"TKT-2", other}, {"TKT-1", theirs}})}, {"", keyed_bucket({{"TKT-1", ours}})}},
         {{{def, "TKT-1"}, ours}, {{def, "TKT-2"}, other}}},
        {"tenants, a member before the held one",
         {{def, keyed_bucket({{"TKT-2", other}})}, {"acme", keyed_bucket({{"tkt-1", theirs}, {"TKT-1", ours}})}},
         {{{"acme", "TKT-1"}, ours}}},
    };
    // Three neighbouring depths, so that counting one container too many or too few in either
    // layout makes one read fail where the other succeeds.
    for (const int depth : {999, 1000, 1001}) {
        // With the deep ticket held, the reader could pass over it without parsing it; a depth
        // that a whole read refuses must still be refused.
        for (const bool held : {false, true}) {
            const st::Ticket flat = deep(depth, 2);
            const st::Ticket tenants = deep(depth, 3);
            const std::string suffix = std::to_string(depth) + (held ? ", held" : "");
            cases.push_back({"single bucket, " + suffix + " deep",
                             {{def, keyed_bucket({{"TKT-1", ours}, {"TKT-2", flat}})}},
                             held ? Held{{{def, "TKT-2"}, flat}} : Held{}});
            cases.push_back({"tenants, " + suffix + " deep",
                             {{def, keyed_bucket({{"TKT-1", ours}})}, {"acme", keyed_bucket({{"TKT-2", tenants}})}},
                             held ? Held{{{"acme", "TKT-2"}, tenants}} : Held{}});
        }
    }
    for (const auto& c : cases) {
        std::map<std::pair<std::string, std::string>, std::size_t> digests;
        for (const auto& [id, ticket] : c.held) digests[id] = tf::ticket_digest(ticket);
        const tf::HeldTicket holds = [&](const std::string& tenant, const std::string& key, std::size_t digest) {
            // Looks tickets up as the store does, by bucket and upper-cased key, so a lower-case
            // member is compared with the held ticket of the same number. The accented keys need
            // an upper-casing that goes beyond ASCII.
            auto it = digests.find({store_bucket(tenant), vendrask::core::pytext::upper(key)});
            return it != digests.end() && it->second == digest;
        };
        const std::string text = tf::document_text(c.buckets);
        write_text(path, text);
        const std::string by_layout = outcome(tf::read_file_content(path, holds), c.held);
        write_text(path, text + "\n");
        const std::string whole = outcome(tf::read_file_content(path, holds), c.held);
        // The compared text includes the error message with its position. The added line break
        // stands at the very end, so it moves no position before it.
        EXPECT_EQ(by_layout, whole) << c.name;
        // Without anything held, too.
        write_text(path, text);
        EXPECT_EQ(outcome(tf::read_file_content(path), c.held), whole) << c.name;
    }
}

namespace {

Json entry(const char* data, const char* acao) { return Json{{"data", data}, {"acao", acao}, {"detalhes", ""}}; }

std::vector<std::string> actions(const st::Ticket& ticket) {
    std::vector<std::string> out;
    for (const auto& e : ticket.historico) {
        // An entry without "acao" is shown as its JSON text, so the string nota appears with its
        // quotes. The object check comes first because an entry can be of any JSON type.
        out.push_back(e.is_object() && e.contains("acao") ? e["acao"].get<std::string>() : vendrask::core::dumps(e));
    }
    return out;
}

}  // namespace

// Two versions of a ticket made from one base are merged: each field as the side that
// changed it (ours when both did), the history entries of both in time order, none twice,
// without the entries ours removed.
TEST(TicketVersions, AMergeKeepsWhatEachSideChangedSinceTheBase) {
    st::Ticket base{.protocolo = "TKT-1",
                    .tipo = "duvida",
                    .descricao = "Como altero meu plano?",
                    .email_usuario = "ana@example.com",
                    .data_criacao = at(2024, 3, 5, 14, 7, 9),
                    .data_atualizacao = at(2024, 3, 5, 14, 7, 9)};
    // Two entries with different times, so the cases can remove one, repeat one or add later ones
    // and still tell them apart by action.
    base.historico = {entry("2024-03-05T14:07:09", "criado"), entry("2024-03-05T15:00:00", "visto")};
    using Change = std::function<void(st::Ticket&)>;
    struct Case {
        const char* name;
        Change ours, theirs;
        std::function<void(const st::Ticket&)> check;
    };
    // In each case the first function makes our version and the second the file's, both from the
    // same base; the third checks the result. In the case with the bare string, that entry has no
    // time to sort by, so it keeps its place behind "visto" and our later entry follows it.
    const std::vector<Case> cases = {
        {"ours a field, theirs an entry", [](st::Ticket& t) { t.status = "resolvido"; },
         [](st::Ticket& t) { t.historico.push_back(entry("2024-03-05T16:00:00", "early")); },
         [](const st::Ticket& m) {
             EXPECT_EQ(m.status, "resolvido");
             EXPECT_EQ(actions(m), (std::vector<std::string>{"criado", "visto", "early"}));
         }},
        {"entries of both sides, interleaved in time",
         [](st::Ticket& t) {
             t.historico.push_back(entry("2024-03-05T16:00:00", "a"));
             // Together with the other side's entry, the times differ by one microsecond each, so
             // the order a, b, c depends on the fraction, and an entry of theirs has to go between
             // two of ours.
             t.historico.push_back(entry("2024-03-05T16:00:00.000002", "c"));
         },
         [](st::Ticket& t) { t.historico.push_back(entry("2024-03-05T16:00:00.000001", "b")); },
         [](const st::Ticket& m) {
             EXPECT_EQ(actions(m), (std::vector<std::string>{"criado", "visto", "a", "b", "c"}));
         }},
        {"one entry added on both sides is kept once",
         [](st::Ticket& t) { t.historico.push_back(entry("2024-03-05T16:00:00", "x")); },
         [](st::Ticket& t) {
             t.historico.push_back(entry("2024-03-05T16:00:00", "x"));
             t.historico.push_back(entry("2024-03-05T17:00:00", "y"));
         },
         [](const st::Ticket& m) { EXPECT_EQ(actions(m), (std::vector<std::string>{"criado", "visto", "x", "y"})); }},
        {"an entry ours removed stays removed",
         [](st::Ticket& t) { t.historico.erase(t.historico.begin()); },
         [](st::Ticket& t) { t.historico.push_back(entry("2024-03-05T16:00:00", "z")); },
         [](const st::Ticket& m) { EXPECT_EQ(actions(m), (std::vector<std::string>{"visto", "z"})); }},
        {"an entry repeated in the base, added once more by ours",
         [](st::Ticket& t) {
             // The same entry as the base's second one. Theirs holds it once, as the base does,
             // while ours now holds it twice, so one of ours is new. Checking merely whether
             // theirs contains the entry would lose it; the occurrences have to be counted.
             t.historico.push_back(entry("2024-03-05T15:00:00", "visto"));
         },
         [](st::Ticket& t) { t.status = "fechado"; },
         [](const st::Ticket& m) {
             EXPECT_EQ(actions(m), (std::vector<std::string>{"criado", "visto", "visto"}));
             EXPECT_EQ(m.status, "fechado");
         }},
        {"both changed one field: ours", [](st::Ticket& t) { t.status = "fechado"; },
         [](st::Ticket& t) { t.status = "em_andamento"; t.prioridade = "alta"; },
         [](const st::Ticket& m) {
             // Ours wins the field both sides changed, but the priority was changed by theirs
             // alone and must not fall back to the base's value.
             EXPECT_EQ(m.status, "fechado");
             EXPECT_EQ(m.prioridade, "alta");
         }},
        {"optional fields on either side", [](st::Ticket& t) { t.atendente = "Zé"; },
         [](st::Ticket& t) { t.resposta = ""; },
         [](const st::Ticket& m) {
             EXPECT_EQ(m.atendente, std::optional<std::string>("Zé"));
             // Going from absent to an empty string counts as a change, so the empty answer of
             // theirs must not be taken for no answer.
             EXPECT_EQ(m.resposta, std::optional<std::string>(""));
         }},
        {"entries without a time keep their place",
         [](st::Ticket& t) { t.historico.push_back(entry("2024-03-05T16:00:00", "z")); },
         [](st::Ticket& t) { t.historico.push_back(Json("nota")); },
         [](const st::Ticket& m) { EXPECT_EQ(actions(m), (std::vector<std::string>{"criado", "visto", "\"nota\"", "z"})); }},
        {"changed on both sides: last changed at the later time",
         [](st::Ticket& t) { t.data_atualizacao = at(2024, 3, 5, 18, 0, 0); },
         [](st::Ticket& t) { t.data_atualizacao = at(2024, 3, 5, 17, 0, 0); },
         [](const st::Ticket& m) { EXPECT_EQ(m.data_atualizacao, at(2024, 3, 5, 18, 0, 0)); }},
        {"changed on both sides, theirs later",
         [](st::Ticket& t) { t.data_atualizacao = at(2024, 3, 5, 16, 0, 0); },
         [](st::Ticket& t) { t.data_atualizacao = at(2024, 3, 5, 17, 0, 0); },
         [](const st::Ticket& m) { EXPECT_EQ(m.data_atualizacao, at(2024, 3, 5, 17, 0, 0)); }},
        {"ours unchanged: theirs as it is", [](st::Ticket&) {},
         [](st::Ticket& t) {
             t.descricao = "Outra";
             t.historico.clear();
         },
         [](const st::Ticket& m) {
             EXPECT_EQ(m.descricao, "Outra");
             // Ours still holds both entries of the base, but it did not add them since, so they
             // must not come back after theirs removed them.
             EXPECT_TRUE(m.historico.empty());
         }},
    };
    const auto version = tf::ticket_base(base);
    EXPECT_EQ(version->digest, tf::ticket_digest(base));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides begin as separate copies of the base, so the digests in `version` are right
        // for either and no case affects the next.
        st::Ticket ours = base, theirs = base;
        c.ours(ours);
        c.theirs(theirs);
        // Has to follow the changes to theirs, because the digests are of the ticket as it is at
        // the call; taken earlier, they would describe the base.
        theirs.read_version.base = tf::ticket_base(theirs);
        const st::Ticket merged = tf::merge_ticket(*version, ours, theirs);
        c.check(merged);
        // Compares shared pointers, so the merged ticket must carry the very version object of
        // theirs, not one with equal digests.
        EXPECT_EQ(merged.read_version.base, theirs.read_version.base);
        // Merged again with theirs as it now is, nothing changes.
        EXPECT_EQ(tf::merge_ticket(*version, merged, merged), merged);
    }
}
