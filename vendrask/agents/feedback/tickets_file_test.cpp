#include "vendrask/agents/feedback/tickets_file.hpp"

#include "core/json.hpp"
#include "testing/guards.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace st = vendrask::agents::feedback::storage;
namespace tf = vendrask::agents::feedback::tickets_file;
using vendrask::core::Json;

namespace {

st::DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long us = 0) {
    using namespace std::chrono;
    return st::DateTime{local_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} + minutes{mi} +
                        seconds{s} + microseconds{us}};
}

// Tickets with what the file must carry through unchanged: non-ASCII text, every escape,
// invalid UTF-8, absent and present optional fields, empty and nested history.
std::vector<std::shared_ptr<st::Ticket>> rich_tickets() {
    std::vector<std::shared_ptr<st::Ticket>> out;
    auto plain = std::make_shared<st::Ticket>(st::Ticket{.protocolo = "TKT-20240305-00000A",
                                                         .tipo = "duvida",
                                                         .descricao = "Como altero meu plano?",
                                                         .email_usuario = "ana@example.com",
                                                         .data_criacao = at(2024, 3, 5, 14, 7, 9),
                                                         .data_atualizacao = at(2024, 3, 5, 14, 7, 9)});
    out.push_back(plain);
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
    rich->historico.push_back(vendrask::core::loads(
        R"({"data": "2024-03-06T08:00:00.000001", "acao": "nota", "detalhes": {"itens": [1, -2, 2.5, 1e+16, true, null, [], {}], "texto": "ação \u0001 \ud83d\ude00"}, "x": [[{"y": []}]]})"));
    rich->historico.push_back(Json("uma entrada que não é objeto"));
    rich->historico.push_back(Json::array());
    out.push_back(rich);
    auto other = std::make_shared<st::Ticket>(*plain);
    other->protocolo = "tkt-minúsculo";
    other->resposta = "";
    other->historico.push_back(Json::object());
    out.push_back(other);
    return out;
}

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
    const std::vector<std::pair<std::string, st::TenantBuckets>> cases = {
        {"no buckets", buckets_of({})},
        {"default bucket, empty", buckets_of({{def, {}}})},
        {"default bucket", buckets_of({{def, tickets}})},
        {"tenants", buckets_of({{def, tickets}, {"acme", {tickets[1]}}, {"über \"x\"", {tickets[0], tickets[2]}}})},
        {"tenant without default", buckets_of({{"acme", tickets}})},
        {"tenant bucket empty", buckets_of({{"acme", {}}, {def, {tickets[0]}}})},
    };
    for (const auto& [name, buckets] : cases) {
        const std::string expected = vendrask::core::dumps_indented(tf::build_document(buckets), 2);
        std::map<std::pair<std::string, std::string>, std::size_t> digests;
        const std::string text = tf::document_text(buckets, [&](const std::string& tenant, const std::string& key,
                                                                std::size_t digest) {
            digests.emplace(std::pair{tenant, key}, digest);
        });
        EXPECT_EQ(text, expected) << name;
        // Each ticket is reported once, with the digest its content has anywhere.
        std::size_t count = 0;
        for (const auto& [tenant, bucket] : buckets) {
            for (const auto& [key, ticket] : bucket->items()) {
                ++count;
                auto it = digests.find({tenant, key});
                ASSERT_NE(it, digests.end()) << name;
                EXPECT_EQ(it->second, tf::ticket_digest(*ticket)) << name;
            }
        }
        EXPECT_EQ(digests.size(), count) << name;
    }
}

// What the writer wrote reads back as the same tickets.
TEST(TicketsFileText, ReadsBackAsTheSameTickets) {
    vendrask::testing::TempDir dir;
    const auto path = dir.path() / "tickets.json";
    const auto buckets = buckets_of({{"acme", rich_tickets()}});
    {
        std::ofstream out(path, std::ios::binary);
        out << tf::document_text(buckets);
    }
    const tf::FileContent content = tf::read_file_content(path);
    ASSERT_FALSE(content.error);
    ASSERT_EQ(content.buckets.size(), 1u);
    const auto& read = content.buckets[0].tickets;
    const auto& written = buckets[0].second->items();
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].first, written[i].first);
        EXPECT_EQ(tf::ticket_digest(read[i].second), tf::ticket_digest(*written[i].second));
    }
}

// Tickets that differ in any field (a history entry included) have different digests.
TEST(TicketsFileText, DigestFollowsEveryField) {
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
    EXPECT_EQ(tf::ticket_digest(st::Ticket(base)), digest);
    for (const auto& [name, change] : changes) {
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
        EXPECT_EQ(st::format_datetime(c.value), c.text);
        EXPECT_EQ(st::parse_datetime(c.text), c.value) << c.text;
    }
}

namespace {

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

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
    for (const bool tenants : {false, true}) {
        const auto ours = rich_tickets();
        const auto buckets = tenants ? buckets_of({{def, ours}, {"acme", {ours[0]}}}) : buckets_of({{def, ours}});
        std::map<std::pair<std::string, std::string>, std::size_t> held;
        write_text(path, tf::document_text(buckets, [&](const std::string& tenant, const std::string& key,
                                                        std::size_t digest) { held[{tenant, key}] = digest; }));
        // The other writer's file: one ticket of the default bucket changed.
        auto theirs = std::make_shared<st::Ticket>(*ours[1]);
        theirs->status = "fechado";
        theirs->historico.push_back(Json{{"acao", "fechado"}});
        auto others = ours;
        others[1] = theirs;
        write_text(path, tf::document_text(tenants ? buckets_of({{def, others}, {"acme", {ours[0]}}})
                                                   : buckets_of({{def, others}})));
        std::size_t asked = 0;
        const tf::FileContent content =
            tf::read_file_content(path, [&](const std::string& tenant, const std::string& key, std::size_t digest) {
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
        ASSERT_EQ(content.buckets[0].tickets.size(), 1u);
        EXPECT_EQ(content.buckets[0].tickets[0].first, theirs->protocolo);
        EXPECT_EQ(tf::ticket_digest(content.buckets[0].tickets[0].second), tf::ticket_digest(*theirs));
        EXPECT_EQ(content.buckets[0].tickets[0].second.status, "fechado");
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
    const auto note = [&](const std::string& tenant, const std::string& key, std::size_t digest) {
        held[{tenant, key}] = digest;
    };
    const std::string flat_text = tf::document_text(flat, note);
    const std::string multi_text = tf::document_text(multi, note);
    const auto holds = [&](const std::string& tenant, const std::string& key, std::size_t digest) {
        auto it = held.find({tenant, key});
        return it != held.end() && it->second == digest;
    };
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
        EXPECT_EQ(content.buckets[0].tickets[0].second, *tickets[0]) << c.name;
    }
    // The writer's own layout, held whole: nothing to read.
    write_text(path, multi_text);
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
    const std::string text = tf::document_text(buckets_of({{def, rich_tickets()}}));
    struct Case {
        const char* name;
        std::string from, to;
        std::string error;          // a part of the error's text
        std::size_t tickets_before; // listed though the read stopped
    };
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
        for (const bool with_held : {false, true}) {
            const tf::FileContent content =
                with_held ? tf::read_file_content(path, [](const std::string&, const std::string&,
                                                           std::size_t) { return false; })
                          : tf::read_file_content(path);
            ASSERT_TRUE(content.error) << c.name;
            EXPECT_NE(error_text(content).find(c.error), std::string::npos) << c.name << ": " << error_text(content);
            const std::size_t listed = content.buckets.empty() ? 0 : content.buckets[0].tickets.size();
            EXPECT_EQ(listed, c.tickets_before) << c.name;
        }
    }
}
