#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/agents/feedback/tickets_file.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "testing/child_process.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace st = vendrask::agents::feedback::storage;
namespace tf = vendrask::agents::feedback::tickets_file;
using vendrask::core::Json;
using vendrask::testing::EnvGuard;
using vendrask::testing::start_child;
using vendrask::testing::start_children_together;
using vendrask::testing::wait_child;
using vendrask::testing::LogCapture;
using vendrask::testing::TempDir;

namespace {

// 2024-03-05T14:07:09 UTC
constexpr double kFixedTime = 1709647629.0;

st::DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long us = 0) {
    using namespace std::chrono;
    return st::DateTime{local_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} + minutes{mi} +
                        seconds{s} + microseconds{us}};
}

st::Ticket make_ticket(const std::string& protocolo, const std::string& email = "ana@example.com") {
    return st::Ticket{.protocolo = protocolo,
                      .tipo = st::TicketType::DUVIDA,
                      .descricao = "Como altero meu plano?",
                      .email_usuario = email};
}

std::set<std::string> dir_entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// prefix, "-", date, "-", six upper-case hexadecimal digits.
bool protocol_form(std::string_view number, std::string_view prefix, std::string_view date) {
    std::string head = std::string(prefix) + "-" + std::string(date) + "-";
    if (number.size() != head.size() + 6 || number.substr(0, head.size()) != head) return false;
    return std::all_of(number.begin() + head.size(), number.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

Json read_json(const fs::path& file) { return vendrask::core::loads(TempDir::read(file)); }

class TicketStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("TZ", "UTC");
        ::tzset();
        env.unset("FEEDBACK_STORAGE_PATH");
        st::detail::reset_feedback_storage();
        file = dir / "tickets.json";
        st::configure_feedback_storage({.storage_path = file});
    }
    void TearDown() override {
        st::detail::reset_feedback_storage();
        vendrask::core::reset_clock();
    }
    ~TicketStoreTest() override { ::tzset(); }

    void fix_clock(double wall = kFixedTime) {
        clock = std::make_shared<vendrask::core::FakeClock>(wall);
        vendrask::core::set_clock(clock);
    }

    EnvGuard env;
    TempDir dir;
    fs::path file;
    std::shared_ptr<vendrask::core::FakeClock> clock;
};

// ---- record ------------------------------------------------------------------------

TEST_F(TicketStoreTest, TicketDefaultsAndConstructionTime) {
    fix_clock();
    auto t = make_ticket("TKT-1");
    EXPECT_EQ(t.nome_usuario, "");
    EXPECT_EQ(t.telefone_usuario, "");
    EXPECT_EQ(t.categoria, "");
    EXPECT_EQ(t.prioridade, "normal");
    EXPECT_EQ(t.status, "aberto");
    EXPECT_EQ(t.resposta, std::nullopt);
    EXPECT_EQ(t.atendente, std::nullopt);
    EXPECT_TRUE(t.historico.empty());
    EXPECT_EQ(t.data_criacao, at(2024, 3, 5, 14, 7, 9));
    EXPECT_EQ(t.data_atualizacao, at(2024, 3, 5, 14, 7, 9));

    auto other = make_ticket("TKT-2");
    t.adicionar_historico("criado");
    EXPECT_EQ(t.historico.size(), 1u);
    EXPECT_TRUE(other.historico.empty());
}

TEST_F(TicketStoreTest, HistoryEntryShapeAndUpdateTime) {
    fix_clock(kFixedTime + 0.25);
    auto t = make_ticket("TKT-1");
    clock->advance(60);
    t.adicionar_historico("status_alterado");
    ASSERT_EQ(t.historico.size(), 1u);
    const Json& entry = t.historico[0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"data", "acao", "detalhes"}));
    EXPECT_EQ(entry["data"], "2024-03-05T14:08:09.250000");
    EXPECT_EQ(entry["acao"], "status_alterado");
    EXPECT_EQ(entry["detalhes"], "");
    EXPECT_GE(t.data_atualizacao, st::parse_datetime(entry["data"].get<std::string>()));
    EXPECT_GT(t.data_atualizacao, t.data_criacao);
}

TEST_F(TicketStoreTest, DateTimeTextRoundTrips) {
    struct Case {
        st::DateTime value;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{at(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05"},
                                           {at(2024, 1, 2, 3, 4, 5, 7), "2024-01-02T03:04:05.000007"},
                                           {at(999, 12, 31, 23, 59, 59, 999999), "0999-12-31T23:59:59.999999"}}) {
        EXPECT_EQ(st::format_datetime(c.value), c.text);
        EXPECT_EQ(st::parse_datetime(c.text), c.value) << c.text;
    }
    EXPECT_EQ(st::parse_datetime("2024-01-02T03:04:05.123"), at(2024, 1, 2, 3, 4, 5, 123000));
    EXPECT_EQ(st::parse_datetime("2024-01-02 03:04:05"), at(2024, 1, 2, 3, 4, 5));
    EXPECT_EQ(st::parse_datetime("2024-01-02"), at(2024, 1, 2, 0, 0, 0));
    for (const char* bad : {"", "agora", "2024-13-01T00:00:00", "2024-02-30T00:00:00", "2024-01-01T24:00:00",
                            "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00.",
                            "2024-1-01T00:00:00", "2024-01-01T00:00:00 "}) {
        EXPECT_THROW(st::parse_datetime(bad), vendrask::core::ValueError) << bad;
    }
}

TEST_F(TicketStoreTest, TicketJsonObjectRoundTrip) {
    st::Ticket t{.protocolo = "tkt-20240305-ABC123",
                 .tipo = st::TicketType::SUGESTAO,
                 .descricao = "Seria ótimo ter <b>modo escuro</b>",
                 .email_usuario = "ana@example.com",
                 .nome_usuario = "Ana",
                 .prioridade = st::TicketPriority::ALTA,
                 .status = st::TicketStatus::AGUARDANDO,
                 .data_criacao = at(2024, 3, 5, 14, 7, 9, 120),
                 .data_atualizacao = at(2024, 3, 5, 15, 0, 0),
                 .resposta = "Obrigado!",
                 .historico = {Json{{"quando", "ontem"}, {"extra", 1}}}};
    Json object = st::_ticket_to_dict(t);
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"protocolo", "tipo", "descricao", "email_usuario", "nome_usuario",
                                              "telefone_usuario", "prioridade", "status", "categoria", "data_criacao",
                                              "data_atualizacao", "resposta", "atendente", "historico"}));
    EXPECT_EQ(object["tipo"], "sugestao");
    EXPECT_EQ(object["status"], "aguardando_usuario");
    EXPECT_EQ(object["data_criacao"], "2024-03-05T14:07:09.000120");
    EXPECT_EQ(object["data_atualizacao"], "2024-03-05T15:00:00");
    EXPECT_TRUE(object["atendente"].is_null());
    EXPECT_EQ(st::_ticket_from_dict(object), t);

    // A member and its text are written alike.
    auto by_text = t;
    by_text.tipo = "sugestao";
    EXPECT_EQ(st::_ticket_to_dict(by_text), object);
    EXPECT_TRUE(t.tipo == st::TicketType::SUGESTAO);
}

TEST_F(TicketStoreTest, TicketFromObjectDefaultsAndRefusals) {
    Json minimal = {{"protocolo", "P-1"},
                    {"tipo", "outro_tipo"},
                    {"descricao", "d"},
                    {"email_usuario", "e@x.io"},
                    {"data_criacao", "2024-01-01T00:00:00"},
                    {"data_atualizacao", "2024-01-01T00:00:00"}};
    auto t = st::_ticket_from_dict(minimal);
    EXPECT_EQ(t.tipo, "outro_tipo");
    EXPECT_EQ(t.categoria, "");
    EXPECT_EQ(t.resposta, std::nullopt);
    EXPECT_TRUE(t.historico.empty());

    auto without = [&](const char* key) {
        Json copy = minimal;
        copy.erase(key);
        return copy;
    };
    EXPECT_THROW(st::_ticket_from_dict(without("data_criacao")), vendrask::core::KeyError);
    EXPECT_THROW(st::_ticket_from_dict(without("data_atualizacao")), vendrask::core::KeyError);
    EXPECT_THROW(st::_ticket_from_dict(without("protocolo")), vendrask::core::TypeError);
    Json extra = minimal;
    extra["campo_novo"] = 1;
    EXPECT_THROW(st::_ticket_from_dict(extra), vendrask::core::TypeError);
    Json bad_date = minimal;
    bad_date["data_criacao"] = "ontem";
    EXPECT_THROW(st::_ticket_from_dict(bad_date), vendrask::core::ValueError);
    Json bad_type = minimal;
    bad_type["descricao"] = 5;
    EXPECT_THROW(st::_ticket_from_dict(bad_type), vendrask::core::TypeError);
}

// ---- protocol numbers ------------------------------------------------------------------

TEST_F(TicketStoreTest, ProtocolNumberForm) {
    fix_clock();
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(protocol_form(st::_gerar_protocolo(), "TKT", "20240305"));
    EXPECT_TRUE(protocol_form(st::_gerar_protocolo(""), "", "20240305"));
    EXPECT_TRUE(protocol_form(st::_gerar_protocolo("A-B"), "A-B", "20240305"));
    EXPECT_FALSE(protocol_form("TKT-20240305-abc123", "TKT", "20240305"));
    st::configure_feedback_storage({.protocol_prefix = "ACME", .storage_path = file});
    EXPECT_TRUE(protocol_form(st::_gerar_protocolo(), "ACME", "20240305"));
}

TEST_F(TicketStoreTest, ProtocolNumberAlreadyHeldIsDrawnAgain) {
    fix_clock();
    std::vector<std::uint32_t> draws = {0xABC123, 0xABC123, 0x1abc123, 0x00000F};
    std::size_t next = 0;
    st::detail::set_protocol_random_source([&] { return draws.at(next++); });

    // Held in a tenant bucket, stored from a lower-case number: still a collision.
    st::_salvar_ticket(make_ticket("tkt-20240305-abc123"), {.tenant_id = "acme"});
    LogCapture logs;
    EXPECT_EQ(st::_gerar_protocolo("TKT"), "TKT-20240305-00000F");
    EXPECT_EQ(next, 4u);
    EXPECT_EQ(logs.records("vendrask.agents.feedback.storage", vendrask::core::logging::INFO).size(), 3u);

    // A fresh store reads the file before drawing, so numbers on disk count too.
    st::detail::reset_feedback_storage();
    st::configure_feedback_storage({.storage_path = file});
    draws = {0xABC123, 0x000001};
    next = 0;
    st::detail::set_protocol_random_source([&] { return draws.at(next++); });
    EXPECT_EQ(st::_gerar_protocolo("TKT"), "TKT-20240305-000001");
}

// ---- the file ------------------------------------------------------------------------------

TEST_F(TicketStoreTest, SingleBucketLayoutText) {
    auto t = make_ticket("TKT-20240305-ABC123");
    t.descricao = "Não consigo acessar";
    t.data_criacao = t.data_atualizacao = at(2024, 3, 5, 14, 7, 9);
    st::_salvar_ticket(t);
    EXPECT_EQ(TempDir::read(file),
              "{\n"
              "  \"tickets\": {\n"
              "    \"TKT-20240305-ABC123\": {\n"
              "      \"protocolo\": \"TKT-20240305-ABC123\",\n"
              "      \"tipo\": \"duvida\",\n"
              "      \"descricao\": \"Não consigo acessar\",\n"
              "      \"email_usuario\": \"ana@example.com\",\n"
              "      \"nome_usuario\": \"\",\n"
              "      \"telefone_usuario\": \"\",\n"
              "      \"prioridade\": \"normal\",\n"
              "      \"status\": \"aberto\",\n"
              "      \"categoria\": \"\",\n"
              "      \"data_criacao\": \"2024-03-05T14:07:09\",\n"
              "      \"data_atualizacao\": \"2024-03-05T14:07:09\",\n"
              "      \"resposta\": null,\n"
              "      \"atendente\": null,\n"
              "      \"historico\": []\n"
              "    }\n"
              "  }\n"
              "}");
}

TEST_F(TicketStoreTest, TenantLayoutListsDefaultFirstOnlyWhenItHoldsTickets) {
    st::_salvar_ticket(make_ticket("T-1"), {.tenant_id = "acme"});
    Json doc = read_json(file);
    EXPECT_EQ(doc["version"], 2);
    EXPECT_EQ(doc.begin().key(), "version");
    EXPECT_FALSE(doc["tenants"].contains("_default"));

    EXPECT_EQ(st::_buscar_ticket("T-1", {.tenant_id = "vazio"}), nullptr);   // empty bucket, never written
    st::_salvar_ticket(make_ticket("T-2"), {.tenant_id = "beta"});
    st::_salvar_ticket(make_ticket("T-3"));
    doc = read_json(file);
    std::vector<std::string> tenants;
    for (const auto& [k, v] : doc["tenants"].items()) tenants.push_back(k);
    EXPECT_EQ(tenants, (std::vector<std::string>{"_default", "acme", "beta"}));
    EXPECT_TRUE(doc["tenants"]["_default"].contains("T-3"));
}

TEST_F(TicketStoreTest, LoadLayoutsAndKeyCase) {
    dir.write("tickets.json", R"({"version": 7, "tenants": {
        "acme": {"tkt-1": {"protocolo": "tkt-1", "tipo": "x", "descricao": "d", "email_usuario": "e@x.io",
                           "data_criacao": "2024-01-01T00:00:00", "data_atualizacao": "2024-01-01T00:00:00"}},
        "_default": {"T-2": {"protocolo": "T-2", "tipo": "x", "descricao": "d", "email_usuario": "e@x.io",
                           "data_criacao": "2024-01-02T00:00:00", "data_atualizacao": "2024-01-02T00:00:00"}}}})");
    auto found = st::_buscar_ticket("TKT-1", {.tenant_id = "acme"});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->protocolo, "tkt-1");
    EXPECT_NE(st::_buscar_ticket("t-2"), nullptr);
    EXPECT_EQ(st::_buscar_ticket("TKT-1"), nullptr);

    // Rewritten with "_default" first, keys upper-cased, protocolo keeping its case.
    st::_salvar_ticket(make_ticket("T-3"));
    Json doc = read_json(file);
    EXPECT_EQ(doc["tenants"].begin().key(), "_default");
    EXPECT_EQ(doc["tenants"]["acme"]["TKT-1"]["protocolo"], "tkt-1");
}

TEST_F(TicketStoreTest, LayoutOneLoadLeavesTenantsAndTenantFileWithOnlyDefaultRewritesAsLayoutOne) {
    dir.write("tickets.json", R"({"tenants": {"_default": {"T-1": {"protocolo": "T-1", "tipo": "x",
        "descricao": "d", "email_usuario": "e@x.io", "data_criacao": "2024-01-01T00:00:00",
        "data_atualizacao": "2024-01-01T00:00:00"}}}})");
    st::_salvar_ticket(make_ticket("T-2"));
    Json doc = read_json(file);
    EXPECT_FALSE(doc.contains("version"));
    EXPECT_EQ(doc["tickets"].size(), 2u);

    // Layout 1 read: the tenant map is left as it was.
    st::_bucket_for("acme")->put("X-1", std::make_shared<st::Ticket>(make_ticket("X-1")));
    st::_load_tickets_from_file();
    ASSERT_EQ(st::_tenants_tickets().size(), 1u);
    EXPECT_EQ(st::_tenants_tickets()[0].first, "acme");
    EXPECT_EQ(st::_tickets_storage()->size(), 2u);
}

TEST_F(TicketStoreTest, FileWithoutKnownKeysLoadsNothingQuietly) {
    dir.write("tickets.json", R"({"outra_coisa": 1})");
    LogCapture logs;
    EXPECT_TRUE(st::_listar_tickets().empty());
    EXPECT_EQ(logs.size(), 0u);
}

TEST_F(TicketStoreTest, SavingCreatesMissingDirectories) {
    auto nested = dir / "a" / "b" / "tickets.json";
    st::configure_feedback_storage({.storage_path = nested});
    st::_salvar_ticket(make_ticket("T-1"));
    EXPECT_EQ(read_json(nested)["tickets"].size(), 1u);
}

// ---- store operations ------------------------------------------------------------------------

TEST_F(TicketStoreTest, FirstSaveReadsTheFileFirst) {
    st::_salvar_ticket(make_ticket("T-1"));
    st::_salvar_ticket(make_ticket("T-2"), {.tenant_id = "acme"});
    st::detail::reset_feedback_storage();   // a fresh process
    st::configure_feedback_storage({.storage_path = file});
    st::_salvar_ticket(make_ticket("T-3"));
    Json doc = read_json(file);
    EXPECT_TRUE(doc["tenants"]["_default"].contains("T-1"));
    EXPECT_TRUE(doc["tenants"]["_default"].contains("T-3"));
    EXPECT_TRUE(doc["tenants"]["acme"].contains("T-2"));
}

TEST_F(TicketStoreTest, TenantBucketsAndLookups) {
    st::_salvar_ticket(make_ticket("tkt-a"));
    EXPECT_NE(st::_buscar_ticket("TKT-A"), nullptr);
    EXPECT_NE(st::_buscar_ticket("tkt-a", {.tenant_id = ""}), nullptr);
    EXPECT_NE(st::_buscar_ticket("Tkt-A", {.tenant_id = "_default"}), nullptr);
    EXPECT_EQ(st::_buscar_ticket("TKT-A", {.tenant_id = "_DEFAULT"}), nullptr);

    st::_salvar_ticket(make_ticket("TKT-B"), {.tenant_id = "acme"});
    EXPECT_EQ(st::_buscar_ticket("TKT-B"), nullptr);
    EXPECT_EQ(st::_buscar_ticket("TKT-B", {.tenant_id = "Acme"}), nullptr);
    EXPECT_NE(st::_buscar_ticket("tkt-b", {.tenant_id = "acme"}), nullptr);
}

TEST_F(TicketStoreTest, UnseenTenantLookupDoesNotStopTheNextRead) {
    dir.write("tickets.json", "{}");
    EXPECT_EQ(st::_buscar_ticket("X", {.tenant_id = "novo"}), nullptr);
    ASSERT_EQ(st::_tenants_tickets().size(), 1u);
    EXPECT_TRUE(st::_tenants_tickets()[0].second->empty());
    // The file gains a ticket behind the store's back; every bucket is still empty, so
    // the next lookup reads it.
    dir.write("tickets.json", R"({"tickets": {"Y": {"protocolo": "Y", "tipo": "x", "descricao": "d",
        "email_usuario": "e@x.io", "data_criacao": "2024-01-01T00:00:00", "data_atualizacao": "2024-01-01T00:00:00"}}})");
    EXPECT_NE(st::_buscar_ticket("y"), nullptr);
    st::_salvar_ticket(make_ticket("Z"));
    EXPECT_FALSE(read_json(file).contains("tenants"));
}

TEST_F(TicketStoreTest, LookupsHandOutTheStoredTicket) {
    st::_salvar_ticket(make_ticket("T-1"));
    auto held = st::_buscar_ticket("T-1");
    held->status = "resolvido";
    EXPECT_EQ(st::_buscar_ticket("T-1")->status, "resolvido");

    // Saving a changed copy updates the held object in place.
    auto copy = *held;
    copy.resposta = "Feito";
    st::_salvar_ticket(copy);
    EXPECT_EQ(held->resposta, "Feito");
    EXPECT_EQ(read_json(file)["tickets"]["T-1"]["status"], "resolvido");
}

TEST_F(TicketStoreTest, ListingFiltersAndOrder) {
    auto add = [](const std::string& p, const std::string& email, const std::string& status, st::DateTime created) {
        auto t = make_ticket(p, email);
        t.status = status;
        t.data_criacao = created;
        st::_salvar_ticket(t);
    };
    add("T-1", "Ana@Example.com", "aberto", at(2024, 1, 1, 10, 0, 0));
    add("T-2", "ana@example.com", "resolvido", at(2024, 1, 3, 10, 0, 0));
    add("T-3", "bia@example.com", "aberto", at(2024, 1, 1, 10, 0, 0));
    add("T-4", "ana@example.com", "ABERTO", at(2024, 1, 2, 10, 0, 0));
    auto protocols = [](const std::vector<std::shared_ptr<st::Ticket>>& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t->protocolo);
        return out;
    };
    EXPECT_EQ(protocols(st::_listar_tickets()), (std::vector<std::string>{"T-2", "T-4", "T-1", "T-3"}));
    EXPECT_EQ(protocols(st::_listar_tickets({.email = "ANA@example.COM"})),
              (std::vector<std::string>{"T-2", "T-4", "T-1"}));
    EXPECT_TRUE(st::_listar_tickets({.email = "ana@example.com "}).empty());
    EXPECT_EQ(protocols(st::_listar_tickets({.status = "ABERTO"})), (std::vector<std::string>{"T-4", "T-1", "T-3"}));
    EXPECT_EQ(st::_listar_tickets({.email = "", .status = ""}).size(), 4u);

    // A re-save of T-1 (in another case) keeps its place among equal dates.
    auto again = make_ticket("t-1", "Ana@Example.com");
    again.data_criacao = at(2024, 1, 1, 10, 0, 0);
    st::_salvar_ticket(again);
    EXPECT_EQ(protocols(st::_listar_tickets()), (std::vector<std::string>{"T-2", "T-4", "t-1", "T-3"}));
}

TEST_F(TicketStoreTest, ConfigurationResetsWhatIsNotPassed) {
    Json& shared = st::_email_config();
    st::configure_feedback_storage({.protocol_prefix = "ACM",
                                    .email_brand_color = "#000000",
                                    .email_brand_name = "Acme",
                                    .email_sla_message = "Em 2h.",
                                    .allowed_ticket_types = std::vector<std::string>{"duvida"}});
    EXPECT_EQ(&st::_email_config(), &shared);
    EXPECT_EQ(shared, (Json{{"enabled", true}, {"brand_color", "#000000"}, {"brand_name", "Acme"},
                            {"sla_message", "Em 2h."}}));
    EXPECT_EQ(st::_protocol_prefix(), "ACM");
    ASSERT_TRUE(st::_allowed_ticket_types().has_value());

    st::configure_feedback_storage({.storage_path = file});
    EXPECT_EQ(st::_protocol_prefix(), "TKT");
    EXPECT_EQ(shared["brand_name"], "Atendimento");
    EXPECT_EQ(shared["sla_message"], "Retornaremos em até 24h úteis.");
    EXPECT_FALSE(st::_allowed_ticket_types().has_value());
    EXPECT_EQ(st::_get_storage_path(), file);
}

TEST_F(TicketStoreTest, StoragePathFallbacks) {
    env.set("FEEDBACK_STORAGE_PATH", (dir / "env.json").string());
    st::configure_feedback_storage({.storage_path = fs::path()});
    EXPECT_EQ(st::_get_storage_path(), dir / "env.json");
    env.set("FEEDBACK_STORAGE_PATH", "");
    st::configure_feedback_storage();
    EXPECT_EQ(st::_get_storage_path(), fs::current_path() / "feedback_tickets.json");

    // Never configured: resolved at first use.
    st::detail::reset_feedback_storage();
    env.set("FEEDBACK_STORAGE_PATH", (dir / "lazy.json").string());
    EXPECT_EQ(st::_get_storage_path(), dir / "lazy.json");
}

// ---- data safety under faults ------------------------------------------------------------------

TEST_F(TicketStoreTest, FailedRewriteLeavesThePreviousFileIntact) {
    for (const char* step : {"open", "write", "fsync", "rename"}) {
        SCOPED_TRACE(step);
        st::detail::reset_feedback_storage();
        fs::remove(file);
        st::configure_feedback_storage({.storage_path = file});
        st::_salvar_ticket(make_ticket("T-1"));
        const std::string before = TempDir::read(file);
        const auto entries = dir_entries(dir.path());

        st::detail::set_save_fault_hook([&](std::string_view at_step) {
            if (at_step == step) throw vendrask::core::OSError("injected failure at " + std::string(at_step));
        });
        LogCapture logs;
        EXPECT_NO_THROW(st::_salvar_ticket(make_ticket("T-2")));
        EXPECT_EQ(TempDir::read(file), before);
        EXPECT_EQ(dir_entries(dir.path()), entries);   // no temporary file left behind
        auto errors = logs.records("vendrask.agents.feedback.storage", vendrask::core::logging::ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, "Erro ao salvar tickets no arquivo");
        EXPECT_TRUE(errors[0].has_exception());
        EXPECT_NE(st::_buscar_ticket("T-2"), nullptr);
        EXPECT_EQ(st::unsaved_ticket_count(), 1u);

        // The ticket kept in memory reaches the file with the next save.
        st::detail::set_save_fault_hook(nullptr);
        st::_salvar_ticket(make_ticket("T-3"));
        EXPECT_EQ(read_json(file)["tickets"].size(), 3u);
        EXPECT_EQ(st::unsaved_ticket_count(), 0u);
    }
}

TEST_F(TicketStoreTest, RealWriteFailuresAreLoggedNotRaised) {
    // The target is a directory: the replacement cannot land.
    fs::create_directories(file);
    LogCapture logs;
    EXPECT_NO_THROW(st::_salvar_ticket(make_ticket("T-1")));
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(dir_entries(dir.path()), (std::set<std::string>{"tickets.json", "tickets.json.lock"}));
    auto errors = logs.messages("vendrask.agents.feedback.storage", vendrask::core::logging::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Erro ao salvar tickets no arquivo"), errors.end());

    // A parent that is a regular file.
    dir.write("blocker", "x");
    st::configure_feedback_storage({.storage_path = dir / "blocker" / "tickets.json"});
    EXPECT_NO_THROW(st::_salvar_ticket(make_ticket("T-2")));
    EXPECT_EQ(TempDir::read(dir / "blocker"), "x");
}

TEST_F(TicketStoreTest, PermissionsOfTheFileAreKept) {
    st::_salvar_ticket(make_ticket("T-1"));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    st::_salvar_ticket(make_ticket("T-2"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TicketStoreTest, CorruptFileIsSetAsideBeforeTheFirstRewrite) {
    fix_clock();
    const std::string corrupt = "{\"tickets\": {\"T-1\": {\"protocolo\": ";
    dir.write("tickets.json", corrupt);
    // A file already carrying the first set-aside name is never overwritten.
    dir.write("tickets.json.unreadable-20240305T140709", "older");

    LogCapture logs;
    EXPECT_EQ(st::_buscar_ticket("T-1"), nullptr);
    EXPECT_EQ(logs.messages("vendrask.agents.feedback.storage", vendrask::core::logging::ERROR),
              std::vector<std::string>{"Erro ao carregar tickets do arquivo"});
    EXPECT_EQ(TempDir::read(file), corrupt);   // reading alone changes nothing

    st::_salvar_ticket(make_ticket("T-9"));
    EXPECT_EQ(TempDir::read(dir / "tickets.json.unreadable-20240305T140709"), "older");
    EXPECT_EQ(TempDir::read(dir / "tickets.json.unreadable-20240305T140709-1"), corrupt);
    EXPECT_EQ(read_json(file)["tickets"].size(), 1u);
    auto warnings = logs.messages("vendrask.agents.feedback.storage", vendrask::core::logging::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find((dir / "tickets.json.unreadable-20240305T140709-1").string()), std::string::npos);

    // Set aside once: the next save just rewrites.
    st::_salvar_ticket(make_ticket("T-10"));
    EXPECT_EQ(dir_entries(dir.path()).size(), 4u);   // the file, the lock file and the two set aside
}

TEST_F(TicketStoreTest, PartlyReadableFileKeepsEveryTicket) {
    const std::string text = R"({"tickets": {
        "T-1": {"protocolo": "T-1", "tipo": "x", "descricao": "d", "email_usuario": "e@x.io",
                "data_criacao": "2024-01-01T00:00:00", "data_atualizacao": "2024-01-01T00:00:00"},
        "T-2": {"protocolo": "T-2", "tipo": "x", "descricao": "d", "email_usuario": "e@x.io",
                "data_criacao": "2024-01-01T00:00:00"},
        "T-3": {"protocolo": "T-3", "tipo": "x", "descricao": "d", "email_usuario": "e@x.io",
                "data_criacao": "2024-01-01T00:00:00", "data_atualizacao": "2024-01-01T00:00:00"}}})";
    dir.write("tickets.json", text);
    LogCapture logs;
    EXPECT_EQ(st::_listar_tickets().size(), 1u);   // stops at the broken ticket
    EXPECT_EQ(logs.messages("vendrask.agents.feedback.storage", vendrask::core::logging::ERROR).size(), 1u);

    st::_salvar_ticket(make_ticket("T-4"));
    Json doc = read_json(file);
    EXPECT_TRUE(doc["tickets"].contains("T-1"));
    EXPECT_TRUE(doc["tickets"].contains("T-4"));
    // The original, with T-2 and T-3, sits beside it untouched.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename().string().rfind("tickets.json.unreadable-", 0) == 0) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(TempDir::read(aside[0]), text);
}

TEST_F(TicketStoreTest, NonUtf8FileCountsAsUnreadable) {
    dir.write("tickets.json", "{\"tickets\": {\"\xff\": 1}}");
    LogCapture logs;
    st::_salvar_ticket(make_ticket("T-1"));
    EXPECT_EQ(logs.messages("vendrask.agents.feedback.storage", vendrask::core::logging::ERROR),
              std::vector<std::string>{"Erro ao carregar tickets do arquivo"});
    EXPECT_EQ(dir_entries(dir.path()).size(), 3u);   // the new file, the lock file, the one set aside
}

TEST_F(TicketStoreTest, PathSwitchKeepsTheNewFilesTickets) {
    st::_salvar_ticket(make_ticket("A-1"));
    const auto second = dir / "outro" / "tickets.json";
    dir.write("outro/tickets.json", R"({"tickets": {"B-1": {"protocolo": "B-1", "tipo": "x", "descricao": "d",
        "email_usuario": "e@x.io", "data_criacao": "2024-01-01T00:00:00", "data_atualizacao": "2024-01-01T00:00:00"}}})");

    // A network build configures twice: first without a path, then with the client's file.
    st::configure_feedback_storage();
    st::configure_feedback_storage({.storage_path = second});
    EXPECT_EQ(st::_buscar_ticket("A-1"), nullptr);
    EXPECT_NE(st::_buscar_ticket("B-1"), nullptr);
    st::_salvar_ticket(make_ticket("B-2"));

    Json doc = read_json(second);
    EXPECT_TRUE(doc["tickets"].contains("B-1"));
    EXPECT_TRUE(doc["tickets"].contains("B-2"));
    EXPECT_FALSE(doc["tickets"].contains("A-1"));
    EXPECT_TRUE(read_json(file)["tickets"].contains("A-1"));
    EXPECT_FALSE(read_json(file)["tickets"].contains("B-2"));
}

TEST_F(TicketStoreTest, PathSwitchAfterAFailedSave) {
    LogCapture logs;
    // A save that failed is written to its own file once the path changes...
    st::_salvar_ticket(make_ticket("A-1"));
    st::detail::set_save_fault_hook([](std::string_view) { throw vendrask::core::OSError("disk full"); });
    st::_salvar_ticket(make_ticket("A-2"));
    st::detail::set_save_fault_hook(nullptr);
    const auto second = dir / "second.json";
    st::configure_feedback_storage({.storage_path = second});
    st::_salvar_ticket(make_ticket("B-1"));
    EXPECT_TRUE(read_json(file)["tickets"].contains("A-2"));
    EXPECT_FALSE(read_json(second)["tickets"].contains("A-2"));

    // ...and when its own file still cannot be written, it moves to the new file.
    dir.write("blocker", "x");
    st::configure_feedback_storage({.storage_path = dir / "blocker" / "t.json"});
    st::_salvar_ticket(make_ticket("C-1"), {.tenant_id = "acme"});
    st::configure_feedback_storage({.storage_path = second});
    logs.clear();
    EXPECT_NE(st::_buscar_ticket("C-1", {.tenant_id = "acme"}), nullptr);
    st::_salvar_ticket(make_ticket("B-2"));
    Json doc = read_json(second);
    EXPECT_TRUE(doc["tenants"]["acme"].contains("C-1"));
    EXPECT_TRUE(doc["tenants"]["_default"].contains("B-1"));
    EXPECT_TRUE(doc["tenants"]["_default"].contains("B-2"));
    EXPECT_FALSE(logs.messages("vendrask.agents.feedback.storage", vendrask::core::logging::WARNING).empty());
}

// ---- files: permissions, leftovers, paths, what a failed read tells ----------------------------

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST_F(TicketStoreTest, FilesHoldingTicketsAreOwnerOnly) {
    // Nothing is left to the process's umask.
    struct RestoreUmask {
        mode_t saved = ::umask(0);
        ~RestoreUmask() { ::umask(saved); }
    } restore;
    mode_t temporary_mode = 0;
    st::detail::set_save_fault_hook([&](std::string_view step) {
        if (step != "fsync") return;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().rfind(".tickets.json.tmp-", 0) == 0) temporary_mode = mode_of(entry.path());
        }
    });
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("T-1")));
    st::detail::set_save_fault_hook(nullptr);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(temporary_mode, 0600u);
    EXPECT_EQ(mode_of(dir / "tickets.json.lock"), 0600u);

    // A file others could read loses their access at its next rewrite; its group keeps its own.
    ::chmod(file.c_str(), 0644);
    st::_salvar_ticket(make_ticket("T-2"));
    EXPECT_EQ(mode_of(file), 0640u);

    // A copy set aside is owner-only whatever the file's mode was.
    dir.write("tickets.json", "{\"tickets\": ");
    ::chmod(file.c_str(), 0644);
    st::detail::reset_feedback_storage();
    st::configure_feedback_storage({.storage_path = file});
    LogCapture quiet;
    st::_salvar_ticket(make_ticket("T-3"));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("tickets.json.unreadable-", 0) == 0) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(mode_of(aside[0]), 0600u);
}

// Temporaries left by killed saves are removed by the next save, whatever process id
// their names carry: one that names no process, or a live one (an id given out again, or
// the id of a writer in another PID namespace). A lookup holds no lock, so it cannot tell
// them from a save under way, and leaves them.
TEST_F(TicketStoreTest, TemporariesOfKilledSavesAreRemovedByTheNextSave) {
    pid_t gone = start_child([] { return 0; });
    ASSERT_EQ(wait_child(gone), 0);
    const auto stale = dir.write(".tickets.json.tmp-" + std::to_string(gone) + "-0badf00d", "{\"tickets\": {}}");
    const auto live_id = dir.write(".tickets.json.tmp-" + std::to_string(::getpid()) + "-12345678", "x");
    const auto other_file = dir.write(".outro.json.tmp-" + std::to_string(gone) + "-0badf00d", "x");
    const auto not_a_temporary = dir.write(".tickets.json.tmp-abc-1", "x");

    LogCapture logs;
    EXPECT_TRUE(st::_listar_tickets().empty());   // the first read of the store
    EXPECT_TRUE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live_id));
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("T-1")));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(live_id));
    EXPECT_TRUE(fs::exists(other_file));
    EXPECT_TRUE(fs::exists(not_a_temporary));
    EXPECT_TRUE(logs.contains(stale.string()));
    EXPECT_EQ(read_json(file)["tickets"].size(), 1u);
}

TEST_F(TicketStoreTest, APathWithANulCharacterIsRefused) {
    const std::string raw = (dir / "stray").string() + std::string(1, '\0') + "/tickets.json";
    EXPECT_THROW(st::configure_feedback_storage({.protocol_prefix = "NUL", .storage_path = fs::path(raw)}),
                 vendrask::core::ValueError);
    EXPECT_EQ(st::_get_storage_path(), file);   // nothing changed
    EXPECT_EQ(st::_protocol_prefix(), "TKT");
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("T-1")));
    EXPECT_FALSE(fs::exists(dir / "stray"));
}

TEST_F(TicketStoreTest, AFailedReadLogsTheFileAndThePositionButNoContent) {
    const std::string secret = "cartao 4111 1111 1111 1111 CPF 123.456.789-09 ana.secreta@example.com";
    auto ticket_object = [&](const std::string& extra) {
        return R"({"protocolo": "T-1", "tipo": "duvida", "descricao": ")" + secret +
               R"(", "email_usuario": "e@x.io", "data_criacao": "2024-01-01T00:00:00", "data_atualizacao": )" +
               extra + "}";
    };
    struct Case {
        const char* label;
        std::string text;
        std::string position;
    };
    const Case cases[] = {
        {"JSON syntax", "{\"tickets\": {\"T-1\": {\"descricao\": \"" + secret + "\" \"" + secret + "\"}}}",
         "line 1, column"},
        {"invalid UTF-8", "{\"tickets\": {\"T-1\": {\"descricao\": \"" + secret + "\xff\"}}}", "(byte 104)"},
        {"bad date", "{\"tickets\": {\"T-1\": " + ticket_object("\"" + secret + "\"") + "}}",
         "ticket 1 of bucket 1"},
        {"unknown field", "{\"version\": 2, \"tenants\": {\"acme\": {\"T-1\": " +
                              ticket_object("\"2024-01-01T00:00:00\", \"" + secret + "\": 1") + "}}}",
         "ticket 1 of bucket 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        dir.write("tickets.json", c.text);
        st::detail::reset_feedback_storage();
        st::configure_feedback_storage({.storage_path = file});
        LogCapture logs;
        EXPECT_TRUE(st::_listar_tickets().empty());
        auto errors = logs.records("vendrask.agents.feedback.storage", vendrask::core::logging::ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, "Erro ao carregar tickets do arquivo");
        const std::string& report = errors[0].exception_report;
        EXPECT_NE(report.find(file.string()), std::string::npos) << report;
        EXPECT_NE(report.find(c.position), std::string::npos) << report;
        for (const char* piece : {"4111", "123.456", "secreta", "cartao"}) {
            EXPECT_EQ(report.find(piece), std::string::npos) << report;
        }
    }
}

TEST_F(TicketStoreTest, AFailedDirectoryFlushAfterTheRenameStillCountsAsSaved) {
    st::detail::set_save_fault_hook([](std::string_view step) {
        if (step == "dirsync") throw vendrask::core::OSError("injected: the directory could not be flushed");
    });
    LogCapture logs;
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("T-1")));
    EXPECT_EQ(st::unsaved_ticket_count(), 0u);
    EXPECT_TRUE(read_json(file)["tickets"].contains("T-1"));
    EXPECT_TRUE(logs.records("vendrask.agents.feedback.storage", vendrask::core::logging::ERROR).empty());
    auto warnings = logs.messages("vendrask.agents.feedback.storage", vendrask::core::logging::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("could not be flushed"), std::string::npos);
}

TEST_F(TicketStoreTest, ReturnsWhetherTheFileHoldsTheTicket) {
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("T-1")));
    st::detail::set_save_fault_hook([](std::string_view step) {
        if (step == "rename") throw vendrask::core::OSError("injected");
    });
    LogCapture quiet;
    EXPECT_FALSE(st::_salvar_ticket(make_ticket("T-2")));
    EXPECT_EQ(st::update_ticket("T-1", [](st::Ticket& t) { t.status = "fechado"; }), std::optional<bool>(false));
    st::detail::set_save_fault_hook(nullptr);
    EXPECT_EQ(st::update_ticket("T-404", [](st::Ticket&) {}), std::nullopt);
    EXPECT_EQ(st::update_ticket("t-1", [](st::Ticket& t) { t.protocolo = "changed"; }), std::optional<bool>(true));
    Json doc = read_json(file);
    EXPECT_EQ(doc["tickets"]["T-1"]["status"], "fechado");
    EXPECT_EQ(doc["tickets"]["T-1"]["protocolo"], "T-1");   // the number is not the change's to make
    EXPECT_TRUE(doc["tickets"].contains("T-2"));
    auto copy = st::find_ticket_copy("T-1");
    ASSERT_TRUE(copy.has_value());
    copy->status = "aberto";
    EXPECT_EQ(st::_buscar_ticket("T-1")->status, "fechado");   // a copy is not the stored ticket
}

// ---- several processes on one file ------------------------------------------------------------

TEST_F(TicketStoreTest, ProcessesSharingOneFileKeepEveryTicket) {
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("PAI-1")));
    constexpr int kWriters = 4;
    constexpr int kEach = 10;
    const std::vector<pid_t> children = start_children_together(kWriters, [&](int w) {
        st::detail::reset_feedback_storage();   // a process of its own
        st::configure_feedback_storage({.storage_path = file});
        int failed = 0;
        for (int i = 0; i < kEach; ++i) {
            std::optional<std::string> tenant;
            if (i % 2) tenant = "acme";
            if (!st::_salvar_ticket(make_ticket("W" + std::to_string(w) + "-" + std::to_string(i)),
                                    {.tenant_id = tenant})) {
                ++failed;
            }
        }
        return failed;
    });
    ASSERT_EQ(children.size(), static_cast<std::size_t>(kWriters));
    for (pid_t pid : children) EXPECT_EQ(wait_child(pid), 0);

    // This process still holds only its own ticket; its next save keeps everyone's.
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("PAI-2")));
    Json doc = read_json(file);
    ASSERT_TRUE(doc.contains("tenants"));
    EXPECT_EQ(doc["tenants"]["_default"].size() + doc["tenants"]["acme"].size(),
              static_cast<std::size_t>(2 + kWriters * kEach));
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kEach; ++i) {
            const std::string key = "W" + std::to_string(w) + "-" + std::to_string(i);
            EXPECT_TRUE(doc["tenants"][i % 2 ? "acme" : "_default"].contains(key)) << key;
        }
    }
    EXPECT_NE(st::_buscar_ticket("W3-9", {.tenant_id = "acme"}), nullptr);   // taken into the buckets too
}

TEST_F(TicketStoreTest, AChangeByAnotherProcessIsKeptUnlessOursIsNotYetWritten) {
    st::_salvar_ticket(make_ticket("T-1"));
    st::_salvar_ticket(make_ticket("T-2"));
    auto other_process_sets = [&](const std::string& protocolo, const std::string& status) {
        return wait_child(start_child([&] {
            st::detail::reset_feedback_storage();
            st::configure_feedback_storage({.storage_path = file});
            return st::update_ticket(protocolo, [&](st::Ticket& t) { t.status = status; }) == std::optional<bool>(true)
                       ? 0
                       : 1;
        }));
    };
    ASSERT_EQ(other_process_sets("T-1", "resolvido"), 0);
    st::_salvar_ticket(make_ticket("T-3"));
    EXPECT_EQ(read_json(file)["tickets"]["T-1"]["status"], "resolvido");
    EXPECT_EQ(st::_buscar_ticket("T-1")->status, "resolvido");

    // Our change that could not be written yet wins over theirs when it is written.
    LogCapture quiet;
    st::detail::set_save_fault_hook([](std::string_view step) {
        if (step == "open") throw vendrask::core::OSError("injected");
    });
    EXPECT_EQ(st::update_ticket("T-2", [](st::Ticket& t) { t.status = "fechado"; }), std::optional<bool>(false));
    st::detail::set_save_fault_hook(nullptr);
    ASSERT_EQ(other_process_sets("T-2", "em_andamento"), 0);
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("T-4")));
    Json doc = read_json(file);
    EXPECT_EQ(doc["tickets"]["T-2"]["status"], "fechado");
    EXPECT_EQ(doc["tickets"].size(), 4u);
}

// ---- one protocol number, one ticket ---------------------------------------------------------

std::vector<std::string> read_acknowledged(int fd);

// Another process stores a ticket under `number` (its own, different ticket).
int other_process_stores(const fs::path& file, const std::string& number, const std::string& descricao) {
    return wait_child(start_child([&] {
        st::detail::reset_feedback_storage();
        st::configure_feedback_storage({.storage_path = file});
        st::Ticket theirs = make_ticket(number);
        theirs.descricao = descricao;
        return st::_salvar_ticket(theirs) ? 0 : 1;
    }));
}

TEST_F(TicketStoreTest, ANumberAnotherProcessStoredMeanwhileIsDrawnAnewNeverReplaced) {
    fix_clock();
    // Drawn before the file exists; the save then reads the file for the first time and
    // finds the number taken: the new ticket does not replace the one it finds.
    st::detail::set_protocol_random_source([] { return 0x000605u; });
    const std::string early = st::_gerar_protocolo("TKT");
    st::detail::set_protocol_random_source(nullptr);
    ASSERT_EQ(other_process_stores(file, early, "primeiro deles"), 0);
    auto first = std::make_shared<st::Ticket>(make_ticket(early));
    {
        LogCapture quiet;
        EXPECT_TRUE(st::_salvar_ticket(first));
    }
    EXPECT_NE(first->protocolo, early);
    EXPECT_EQ(read_json(file)["tickets"][early]["descricao"], "primeiro deles");
    EXPECT_EQ(read_json(file)["tickets"][first->protocolo]["descricao"], first->descricao);
    // A store that has read nothing yet and did not draw that number saves a copy under
    // it: the number was stored, so the copy replaces the ticket (no fork).
    st::detail::reset_feedback_storage();
    st::configure_feedback_storage({.storage_path = file});
    st::Ticket copy = make_ticket(early);
    copy.descricao = "primeiro deles, corrigido";
    EXPECT_TRUE(st::_salvar_ticket(copy));
    EXPECT_EQ(read_json(file)["tickets"][early]["descricao"], "primeiro deles, corrigido");
    EXPECT_EQ(read_json(file)["tickets"].size(), 2u);
    st::detail::reset_feedback_storage();
    st::configure_feedback_storage({.storage_path = file});
    std::filesystem::remove(file);

    EXPECT_TRUE(st::_salvar_ticket(make_ticket("T-1")));   // this process has read the file
    // Both processes draw the same number: the source gives it first, then others.
    std::uint32_t draws = 0;
    st::detail::set_protocol_random_source([&draws] { return draws++ == 0 ? 0xABCDEFu : 0x100000u + draws; });
    const std::string drawn = st::_gerar_protocolo("TKT");
    ASSERT_EQ(drawn, "TKT-20240305-ABCDEF");
    ASSERT_EQ(other_process_stores(file, drawn, "deles"), 0);

    // Saved by the plain save: ours gets a new number, theirs stays as it was.
    auto ours = std::make_shared<st::Ticket>(make_ticket(drawn));
    ours->descricao = "nosso";
    LogCapture logs;
    EXPECT_TRUE(st::_salvar_ticket(ours));
    EXPECT_NE(ours->protocolo, drawn);
    EXPECT_TRUE(protocol_form(ours->protocolo, "TKT", "20240305")) << ours->protocolo;
    EXPECT_EQ(ours->historico.back()["acao"], "protocolo_alterado");
    Json doc = read_json(file);
    EXPECT_EQ(doc["tickets"][drawn]["descricao"], "deles");
    EXPECT_EQ(doc["tickets"][ours->protocolo]["descricao"], "nosso");
    EXPECT_EQ(st::_buscar_ticket(drawn)->descricao, "deles");
    EXPECT_EQ(logs.messages("vendrask.agents.feedback.storage", vendrask::core::logging::WARNING).size(), 1u);

    // Through create_ticket: the number is checked against the file before anything is
    // written, so the ticket is stored under a fresh one at once.
    draws = 0;
    st::detail::set_protocol_random_source([&draws] { return draws++ == 0 ? 0x123456u : 0x200000u + draws; });
    const std::string again = st::_gerar_protocolo("TKT");
    ASSERT_EQ(other_process_stores(file, again, "outro deles"), 0);
    auto created = std::make_shared<st::Ticket>(make_ticket(again));
    EXPECT_EQ(st::create_ticket(created), std::optional<bool>(true));
    EXPECT_NE(created->protocolo, again);
    doc = read_json(file);
    EXPECT_EQ(doc["tickets"][again]["descricao"], "outro deles");
    EXPECT_TRUE(doc["tickets"].contains(created->protocolo));
    EXPECT_EQ(doc["tickets"].size(), 5u);   // T-1, theirs and ours twice

    // An empty number is drawn with the configured prefix; a changed state of a stored
    // ticket is no new ticket and keeps its number.
    st::detail::set_protocol_random_source(nullptr);
    st::configure_feedback_storage({.protocol_prefix = "AUR", .storage_path = file});
    auto fresh = std::make_shared<st::Ticket>(make_ticket(""));
    EXPECT_EQ(st::create_ticket(fresh, {.tenant_id = "acme"}), std::optional<bool>(true));
    EXPECT_TRUE(protocol_form(fresh->protocolo, "AUR", "20240305")) << fresh->protocolo;
    EXPECT_EQ(st::update_ticket(drawn, [](st::Ticket& t) { t.status = "resolvido"; }), std::optional<bool>(true));
    EXPECT_EQ(read_json(file)["tenants"]["_default"][drawn]["status"], "resolvido");
    EXPECT_EQ(read_json(file)["tenants"]["_default"][drawn]["descricao"], "deles");

    // A caller that has gone before the lock was had stores nothing.
    auto gone = std::make_shared<st::Ticket>(make_ticket(""));
    EXPECT_EQ(st::create_ticket(gone, {.tenant_id = std::nullopt, .cancelled = [] { return true; }}), std::nullopt);
    EXPECT_EQ(st::unsaved_ticket_count(), 0u);
    EXPECT_EQ(st::_listar_tickets().size(), 5u);
}

// Eight processes draw protocol numbers from a source narrowed to 2,000 values while
// they create 100 tickets each on one file: every acknowledged ticket is in the file,
// under the number its process reported, with its own content; none replaced another.
TEST_F(TicketStoreTest, ProcessesDrawingFromANarrowSourceNeitherLoseNorOverwrite) {
    constexpr int kProcesses = 8;
    constexpr int kEach = 100;
    constexpr std::uint32_t kValues = 2000;
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const auto started = std::chrono::steady_clock::now();
    const std::vector<pid_t> children = start_children_together(kProcesses, [&](int p) {
        ::close(acks[0]);
        st::detail::reset_feedback_storage();
        // Eight processes saving back to back on a slow (sanitizer) build can keep one
        // of them from the lock for longer than the default wait; the bound has its own
        // test, this one is about the numbers.
        st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::minutes(5)});
        std::mt19937 random(static_cast<std::uint32_t>(::getpid()));
        st::detail::set_protocol_random_source(
            [&random] { return std::uniform_int_distribution<std::uint32_t>(0, kValues - 1)(random); });
        for (int i = 0; i < kEach; ++i) {
            // Half the processes go the tool's way (create_ticket), half draw first and
            // save with the plain save.
            const std::string descricao = "P" + std::to_string(p) + "-" + std::to_string(i);
            const std::string drawn = st::_gerar_protocolo("TKT");
            auto ticket = std::make_shared<st::Ticket>(make_ticket(drawn));
            ticket->descricao = descricao;
            const bool saved = p % 2 ? st::create_ticket(ticket) == std::optional<bool>(true)
                                     : st::_salvar_ticket(ticket);
            if (!saved) return 3;
            const std::string line = ticket->protocolo + " " + descricao + " " + drawn + "\n";
            if (::write(acks[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 4;
        }
        return 0;
    });
    ::close(acks[1]);
    ASSERT_EQ(children.size(), static_cast<std::size_t>(kProcesses));
    const auto lines = read_acknowledged(acks[0]);
    ::close(acks[0]);
    for (pid_t pid : children) EXPECT_EQ(wait_child(pid), 0);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    std::map<std::string, std::string> acknowledged;   // protocol -> description
    std::size_t redrawn = 0;                           // stored under another number than first drawn
    for (const auto& line : lines) {
        const auto space = line.find(' ');
        const auto last = line.rfind(' ');
        ASSERT_NE(space, last) << line;
        const std::string protocolo = line.substr(0, space);
        EXPECT_TRUE(acknowledged.emplace(protocolo, line.substr(space + 1, last - space - 1)).second)
            << "two tickets acknowledged under " << protocolo;
        redrawn += line.substr(last + 1) != protocolo;
    }
    EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(kProcesses * kEach));

    Json tickets = read_json(file)["tickets"];
    EXPECT_EQ(tickets.size(), static_cast<std::size_t>(kProcesses * kEach));
    std::size_t missing = 0, overwritten = 0, renumbered = 0;   // renumbered: after a failed check at save
    for (const auto& [protocolo, descricao] : acknowledged) {
        if (!tickets.contains(protocolo)) {
            ++missing;
            continue;
        }
        const Json& held = tickets[protocolo];
        if (held["descricao"] != descricao || held["protocolo"] != protocolo) ++overwritten;
        for (const auto& entry : held["historico"]) renumbered += entry["acao"] == "protocolo_alterado";
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(overwritten, 0u);
    std::cout << "[ figures  ] " << kProcesses << " processes x " << kEach << " tickets, " << kValues
              << " protocol values: " << acknowledged.size() << " acknowledged, " << tickets.size() << " in the file, "
              << missing << " missing, " << overwritten << " overwritten, " << redrawn
              << " stored under a new number (" << renumbered << " of them noted in the history), "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";
}

// ---- workers sharing one file -------------------------------------------------------------

// Runs `body` in a fresh process of the store (nothing read yet), on `path`.
template <class F>
int as_other_worker(const fs::path& path, F body) {
    return wait_child(start_child([&] {
        st::detail::reset_feedback_storage();
        st::configure_feedback_storage({.storage_path = path, .lock_timeout = std::chrono::minutes(2)});
        return body();
    }));
}

std::vector<std::string> history_actions(const Json& ticket) {
    std::vector<std::string> out;
    for (const auto& entry : ticket["historico"]) out.push_back(entry["acao"].get<std::string>());
    return out;
}

// B has read ticket P; A adds a history entry and saves; B's update then applies to the
// ticket as the file holds it, so both entries are kept.
TEST_F(TicketStoreTest, AnUpdateKeepsTheChangeAnotherProcessSavedSinceThisOneRead) {
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("P-1")));
    ASSERT_TRUE(st::find_ticket_copy("P-1").has_value());   // B has read P
    ASSERT_EQ(as_other_worker(file,
                              [] {
                                  return st::update_ticket("P-1", [](st::Ticket& t) { t.adicionar_historico("early"); }) ==
                                                 std::optional<bool>(true)
                                             ? 0
                                             : 1;
                              }),
              0);
    EXPECT_EQ(st::update_ticket("P-1", [](st::Ticket& t) { t.adicionar_historico("late"); }), std::optional<bool>(true));
    EXPECT_EQ(history_actions(read_json(file)["tickets"]["P-1"]), (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(st::find_ticket_copy("P-1")->historico.size(), 2u);
}

// Three processes append history entries to one ticket at the same time: every entry
// reported saved is in the file.
TEST_F(TicketStoreTest, ConcurrentUpdatesOfOneTicketLoseNoEntry) {
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("P-1")));
    constexpr int kProcesses = 3;
    constexpr int kEach = 40;
    const std::vector<pid_t> children = start_children_together(kProcesses, [&](int p) {
        st::detail::reset_feedback_storage();
        st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::minutes(2)});
        (void)st::find_ticket_copy("P-1");   // each worker has read the ticket before
        int failed = 0;
        for (int i = 0; i < kEach; ++i) {
            const std::string entry = "P" + std::to_string(p) + "-" + std::to_string(i);
            if (st::update_ticket("P-1", [&](st::Ticket& t) { t.adicionar_historico(entry); }) !=
                std::optional<bool>(true)) {
                ++failed;
            }
        }
        return failed;
    });
    ASSERT_EQ(children.size(), static_cast<std::size_t>(kProcesses));
    for (pid_t pid : children) EXPECT_EQ(wait_child(pid), 0);
    const auto actions = history_actions(read_json(file)["tickets"]["P-1"]);
    EXPECT_EQ(actions.size(), static_cast<std::size_t>(kProcesses * kEach));
    EXPECT_EQ(std::set<std::string>(actions.begin(), actions.end()).size(), actions.size());
}

// A lookup re-reads the file when another process changed it since this one read it:
// a conversation whose ticket another worker created finds it.
TEST_F(TicketStoreTest, LookupsSeeTicketsAnotherProcessStoredAfterThisOneReadTheFile) {
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("T-1")));
    const auto first = st::_buscar_ticket("T-1");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(st::_buscar_ticket("T-2"), nullptr);   // this process has read the file
    ASSERT_EQ(as_other_worker(file,
                              [] {
                                  const bool a = st::_salvar_ticket(make_ticket("T-2"));
                                  const bool b = st::_salvar_ticket(make_ticket("T-3"), {.tenant_id = "acme"});
                                  return a && b ? 0 : 1;
                              }),
              0);
    EXPECT_NE(st::_buscar_ticket("T-2"), nullptr);
    EXPECT_TRUE(st::find_ticket_copy("t-3", {.tenant_id = "acme"}).has_value());
    EXPECT_EQ(st::_listar_tickets().size(), 2u);
    // An unchanged file is not read again: the stored objects stay the same.
    EXPECT_EQ(st::_buscar_ticket("T-1"), first);
    // A ticket another process changed is seen changed.
    ASSERT_EQ(as_other_worker(file,
                              [] {
                                  return st::update_ticket("T-1", [](st::Ticket& t) { t.status = "resolvido"; }) ==
                                                 std::optional<bool>(true)
                                             ? 0
                                             : 1;
                              }),
              0);
    EXPECT_EQ(st::find_ticket_copy("T-1")->status, "resolvido");
}

// A process that has not read the file (a fresh worker, or a store pointed elsewhere and
// back) saves a changed copy of a stored ticket: the ticket is replaced, not forked.
TEST_F(TicketStoreTest, AChangedCopyOfAStoredTicketReplacesItEvenFromAFreshProcess) {
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("T-1")));
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("T-2")));
    ASSERT_EQ(as_other_worker(file,
                              [] {
                                  st::Ticket copy = make_ticket("T-1");
                                  copy.status = "resolvido";
                                  return st::_salvar_ticket(copy) ? 0 : 1;
                              }),
              0);
    ASSERT_EQ(as_other_worker(file,
                              [] {
                                  auto copy = std::make_shared<st::Ticket>(make_ticket("T-2"));
                                  copy->status = "fechado";
                                  return st::_salvar_ticket(copy) && copy->protocolo == "T-2" ? 0 : 1;
                              }),
              0);
    const fs::path elsewhere = dir / "outro.json";
    ASSERT_EQ(as_other_worker(file,
                              [&] {
                                  st::configure_feedback_storage({.storage_path = elsewhere});
                                  (void)st::_listar_tickets();
                                  st::configure_feedback_storage({.storage_path = file});
                                  st::Ticket copy = make_ticket("T-1");
                                  copy.prioridade = "alta";
                                  return st::_salvar_ticket(copy) ? 0 : 1;
                              }),
              0);
    Json tickets = read_json(file)["tickets"];
    EXPECT_EQ(tickets.size(), 2u);
    EXPECT_EQ(tickets["T-1"]["prioridade"], "alta");
    EXPECT_EQ(tickets["T-2"]["status"], "fechado");
    for (const auto& [key, ticket] : tickets.items()) {
        for (const auto& action : history_actions(ticket)) EXPECT_NE(action, "protocolo_alterado") << key;
    }
}

// A tickets path that is a symbolic link: processes naming the link and processes naming
// its target write one file, the target; the link stays a link, the lock is the target's.
TEST_F(TicketStoreTest, ALinkedTicketsPathIsWrittenThroughToItsTarget) {
    const fs::path volume = dir / "volume";
    fs::create_directories(volume);
    const fs::path target = volume / "tickets.json";
    const fs::path link = dir / "link.json";
    fs::create_symlink("volume/tickets.json", link);   // relative, and dangling at first
    constexpr int kProcesses = 4;
    constexpr int kEach = 10;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(start_child([&, p] {
            st::detail::reset_feedback_storage();
            st::configure_feedback_storage(
                {.storage_path = p % 2 ? target : link, .lock_timeout = std::chrono::minutes(2)});
            int failed = 0;
            for (int i = 0; i < kEach; ++i) {
                failed += !st::_salvar_ticket(make_ticket("L" + std::to_string(p) + "-" + std::to_string(i)));
            }
            return failed;
        }));
    }
    for (pid_t pid : children) EXPECT_EQ(wait_child(pid), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_json(target)["tickets"].size(), static_cast<std::size_t>(kProcesses * kEach));
    EXPECT_TRUE(fs::exists(volume / "tickets.json.lock"));
    EXPECT_FALSE(fs::exists(dir / "link.json.lock"));
    // A lookup through the link sees them all.
    st::configure_feedback_storage({.storage_path = link});
    EXPECT_EQ(st::_listar_tickets().size(), static_cast<std::size_t>(kProcesses * kEach));
}

// A second user of the tickets file's group saves, updates and finds tickets: the lock
// file takes the file's group bits. Needs root to take on another user id.
TEST_F(TicketStoreTest, ASecondUserOfTheFilesGroupCanSave) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user id";
    constexpr gid_t kGroup = 4243;
    constexpr uid_t kOther = 65534;
    const fs::path shared = dir / "compartilhado";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
    const fs::path tickets = shared / "t.json";
    st::configure_feedback_storage({.storage_path = tickets});
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("T-1")));
    ASSERT_EQ(::chown(tickets.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(tickets.c_str(), 0660), 0);
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("T-2")));   // the first user's next save
    struct stat lock_st {};
    ASSERT_EQ(::stat((tickets.string() + ".lock").c_str(), &lock_st), 0);
    EXPECT_EQ(lock_st.st_mode & 07777, 0660u);
    EXPECT_EQ(lock_st.st_gid, kGroup);

    const int rc = wait_child(start_child([&] {
        const gid_t groups[] = {kGroup};
        if (::setgroups(1, groups) != 0 || ::setgid(kGroup) != 0 || ::setuid(kOther) != 0) return 90;
        st::detail::reset_feedback_storage();
        st::configure_feedback_storage({.storage_path = tickets});
        if (!st::_salvar_ticket(make_ticket("T-3"))) return 1;
        if (st::update_ticket("T-1", [](st::Ticket& t) { t.status = "resolvido"; }) != std::optional<bool>(true)) {
            return 2;
        }
        return st::_buscar_ticket("T-2") ? 0 : 3;
    }));
    EXPECT_EQ(rc, 0);
    Json doc = read_json(tickets);
    EXPECT_TRUE(doc["tickets"].contains("T-3"));
    EXPECT_EQ(doc["tickets"]["T-1"]["status"], "resolvido");
    // And the first user goes on with the file the second one wrote.
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("T-4")));
    EXPECT_EQ(read_json(tickets)["tickets"].size(), 4u);
}

// Takes on user `uid` with `group` as its only group (in a child process; needs root).
bool become(uid_t uid, gid_t group) {
    const gid_t groups[] = {group};
    return ::setgroups(1, groups) == 0 && ::setgid(group) == 0 && ::setuid(uid) == 0;
}

gid_t group_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

// A folder shared with a group by its set-group-ID bit (2770) that holds no tickets file
// yet: whoever saves first, the new file and its lock file take the folder's group with
// group read and write, so the next user of the group saves, updates and finds tickets as
// well. Others get no access. A folder without that bit keeps new files owner-only.
TEST_F(TicketStoreTest, TheFirstSaverInAGroupFolderSharesTheNewFileWithTheGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to other user ids";
    constexpr gid_t kGroup = 4244;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    struct Case {
        const char* name;
        mode_t folder_mode;
        uid_t first;
        uid_t second;
        mode_t expected;   // of the tickets file and of its lock file
    };
    const Case cases[] = {
        {"root first", 02770, 0, 65534, 0660},
        {"two plain users", 02770, 65534, 65533, 0660},
        {"no set-group-ID bit", 0770, 65534, 0, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path shared = dir / c.name;
        fs::create_directories(shared);
        ASSERT_EQ(::chown(shared.c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
        const fs::path tickets = shared / "t.json";
        const fs::path lock = shared / "t.json.lock";
        auto worker = [&](uid_t uid, auto body) {
            return wait_child(start_child([&] {
                if (uid != 0 && !become(uid, kGroup)) return 90;
                ::umask(022);   // a usual umask: group write is not the umask's to give
                st::detail::reset_feedback_storage();
                st::configure_feedback_storage({.storage_path = tickets});
                return body();
            }));
        };
        ASSERT_EQ(worker(c.first, [] { return st::_salvar_ticket(make_ticket("T-1")) ? 0 : 1; }), 0);
        EXPECT_EQ(mode_of(tickets), c.expected);
        EXPECT_EQ(mode_of(lock), c.expected);
        if (c.folder_mode & S_ISGID) {
            EXPECT_EQ(group_of(tickets), kGroup);
            EXPECT_EQ(group_of(lock), kGroup);
        }
        EXPECT_EQ(worker(c.second,
                         [] {
                             if (!st::_salvar_ticket(make_ticket("T-2"))) return 1;
                             if (st::update_ticket("T-1", [](st::Ticket& t) { t.status = "resolvido"; }) !=
                                 std::optional<bool>(true)) {
                                 return 2;
                             }
                             return st::_buscar_ticket("T-1") ? 0 : 3;
                         }),
                  0);
        const Json doc = read_json(tickets);
        EXPECT_EQ(doc["tickets"].size(), 2u);
        EXPECT_EQ(doc["tickets"]["T-1"]["status"], "resolvido");
        EXPECT_EQ(mode_of(tickets) & 0007, 0u);
    }
}

// A damaged tickets file shared with a group (0660) is set aside by whichever user of the
// group finds it; the rewrite keeps the mode and the group of the file it replaces, so the
// other users of the group go on saving. The copy set aside never gives others access;
// in a set-group-ID folder it stays readable by the group (whose members repair it).
TEST_F(TicketStoreTest, ADamagedGroupFileIsRewrittenForTheGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to other user ids";
    constexpr gid_t kGroup = 4245;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    struct Case {
        const char* name;
        mode_t folder_mode;
        uid_t finder;
    };
    const Case cases[] = {
        {"plain group folder, second user finds it", 0770, 65534},
        {"set-group-ID folder, second user finds it", 02770, 65534},
        {"set-group-ID folder, owner finds it", 02770, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path shared = dir / c.name;
        fs::create_directories(shared);
        ASSERT_EQ(::chown(shared.c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
        const fs::path tickets = shared / "t.json";
        const std::string damaged = "{\"tickets\": {\"T-0\": {\"protocolo\": ";
        dir.write(fs::relative(tickets, dir.path()).string(), damaged);
        ASSERT_EQ(::chown(tickets.c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(tickets.c_str(), 0660), 0);
        auto worker = [&](uid_t uid, auto body) {
            return wait_child(start_child([&] {
                if (uid != 0 && !become(uid, kGroup)) return 90;
                ::umask(022);
                st::detail::reset_feedback_storage();
                st::configure_feedback_storage({.storage_path = tickets});
                LogCapture quiet;
                return body();
            }));
        };
        ASSERT_EQ(worker(c.finder, [] { return st::_salvar_ticket(make_ticket("T-1")) ? 0 : 1; }), 0);
        EXPECT_EQ(mode_of(tickets), 0660u);
        EXPECT_EQ(group_of(tickets), kGroup);
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(shared)) {
            if (entry.path().filename().string().rfind("t.json.unreadable-", 0) == 0) aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(TempDir::read(aside[0]), damaged);
        EXPECT_EQ(mode_of(aside[0]) & 0007, 0u);
        if (c.folder_mode & S_ISGID) {
            EXPECT_EQ(mode_of(aside[0]), 0660u);
        }

        // Another user of the group than the one who rewrote it.
        const uid_t next = c.finder == 65534 ? 65533 : 65534;
        EXPECT_EQ(worker(next,
                         [] {
                             if (!st::_salvar_ticket(make_ticket("T-2"))) return 1;
                             return st::_buscar_ticket("T-1") ? 0 : 2;
                         }),
                  0);
        EXPECT_EQ(read_json(tickets)["tickets"].size(), 2u);
    }
}

// A tickets path that is a FIFO with no writer is refused at once with an error saying
// what it is: no save, lookup or creation waits on it. Run in a child with an
// alarm, so a regression fails instead of hanging.
TEST_F(TicketStoreTest, ATicketsPathThatIsNotARegularFileIsRefusedAtOnce) {
    const fs::path fifo = dir / "fila.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        const fs::path& path = fifo;
        EXPECT_EQ(wait_child(start_child([&] {
                      ::alarm(20);
                      st::detail::reset_feedback_storage();
                      st::configure_feedback_storage({.storage_path = path, .lock_timeout = std::chrono::seconds(1)});
                      LogCapture logs;
                      if (st::_buscar_ticket("T-1") != nullptr) return 1;
                      if (st::_salvar_ticket(make_ticket("T-1"))) return 2;
                      auto ticket = std::make_shared<st::Ticket>(make_ticket(""));
                      if (st::create_ticket(ticket) != std::optional<bool>(false)) return 3;
                      const auto errors = logs.records("vendrask.agents.feedback.storage", vendrask::core::logging::ERROR);
                      if (errors.empty()) return 4;
                      for (const auto& e : errors) {
                          if (e.exception_report.find("not a regular file") == std::string::npos) return 5;
                      }
                      return 0;
                  })),
                  0);
    }
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);   // left as it was
}

// ---- a lock held by another process --------------------------------------------------------------

// Holds the tickets file's lock as another process would (an open file description of
// its own), until destroyed.
struct HeldLock {
    explicit HeldLock(const fs::path& file) {
        fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock() { release(); }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fd = -1;
    bool held = false;
};

TEST_F(TicketStoreTest, TheWaitForAnotherProcessesLockIsBounded) {
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("T-1")));
    st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::milliseconds(300)});
    HeldLock other(file);
    ASSERT_TRUE(other.held);

    // A plain save fails like any failed write: logged, the file named in a WARNING only,
    // kept in memory.
    LogCapture logs;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(st::_salvar_ticket(make_ticket("T-2")));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(5));
    auto errors = logs.records("vendrask.agents.feedback.storage", vendrask::core::logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Erro ao salvar tickets no arquivo");
    EXPECT_NE(errors[0].exception_report.find("TimeoutError"), std::string::npos) << errors[0].exception_report;
    EXPECT_NE(errors[0].exception_report.find("busy"), std::string::npos) << errors[0].exception_report;
    EXPECT_EQ(errors[0].exception_report.find(file.string()), std::string::npos) << errors[0].exception_report;
    auto warnings = logs.messages("vendrask.agents.feedback.storage", vendrask::core::logging::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(file.string()), std::string::npos) << warnings[0];
    EXPECT_EQ(st::unsaved_ticket_count(), 1u);

    // create_ticket raises, the file kept for the log, and stores nothing.
    auto ticket = std::make_shared<st::Ticket>(make_ticket("T-3"));
    try {
        (void)st::create_ticket(ticket);
        ADD_FAILURE() << "create_ticket did not raise";
    } catch (const st::TicketsFileBusy& e) {
        EXPECT_EQ(e.path(), file);
        EXPECT_EQ(e.waited(), std::chrono::milliseconds(300));
        EXPECT_EQ(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(dir.path().string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(st::_buscar_ticket("T-3"), nullptr);

    // Lookups do not wait for the file lock at all.
    started = std::chrono::steady_clock::now();
    EXPECT_NE(st::_buscar_ticket("T-1"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));

    // Once the other process lets go, the next save writes what waited.
    other.release();
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("T-4")));
    Json doc = read_json(file);
    EXPECT_TRUE(doc["tickets"].contains("T-2"));
    EXPECT_TRUE(doc["tickets"].contains("T-4"));
    EXPECT_FALSE(doc["tickets"].contains("T-3"));

    // The default wait is ten seconds; a negative one means a single try.
    EXPECT_EQ(st::FeedbackStorageConfig{}.lock_timeout, std::chrono::seconds(10));
    st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::milliseconds(-5)});
    HeldLock again(file);
    started = std::chrono::steady_clock::now();
    EXPECT_THROW((void)st::create_ticket(std::make_shared<st::Ticket>(make_ticket("T-5"))), st::TicketsFileBusy);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
}

// The threads of a process queue for the lock of one file; a thread that waits for
// another file is not held up by that line.
TEST_F(TicketStoreTest, AWaiterForAnotherFileIsNotHeldUpByTheLineOfOne) {
    const fs::path other_file = dir / "outro.json";
    HeldLock other(file);   // another process holds the first file
    ASSERT_TRUE(other.held);
    std::atomic<int> first_line{0};
    std::thread waiter([&] {
        try {
            tf::QueuedFileLock lock(file, std::chrono::seconds(20));
            first_line = 1;
        } catch (...) {
            first_line = 2;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));   // the waiter is first in the line
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(tf::QueuedFileLock(other_file, std::chrono::milliseconds(500)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
    EXPECT_EQ(first_line.load(), 0);
    other.release();
    waiter.join();
    EXPECT_EQ(first_line.load(), 1);
}

// This process's threads of the given name ("tickets-lock": blocked in flock for a
// bounded wait; "tickets-save": a file's writer of waiting saves).
std::size_t threads_named(const std::string& name) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "comm");   // gone when the thread has just ended
        std::string comm;
        if (std::getline(in, comm) && comm == name) ++count;
    }
    return count;
}

std::size_t thread_count() {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        ++count;
    }
    return count;
}

// This process's open descriptors of the lock file beside `file`.
std::size_t lock_descriptors(const fs::path& file) {
    const fs::path lock = fs::weakly_canonical(file.string() + ".lock");
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec) == lock) ++count;
    }
    return count;
}

// Waits (up to ten seconds) until `done` holds.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Another process that takes the lock of `file` and stops (SIGSTOP) until it is killed.
struct StoppedHolder {
    explicit StoppedHolder(const fs::path& file) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = start_child([&] {
            ::close(ready[0]);
            const int fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
            (void)!::write(ready[1], "x", 1);
            ::raise(SIGSTOP);
            return 0;
        });
        ::close(ready[1]);
        char c;
        held = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~StoppedHolder() { release(); }
    void release() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        wait_child(pid);
        pid = -1;
    }
    pid_t pid = -1;
    bool held = false;
};

// A wait given up at its bound leaves nothing holding the lock: the helper it leaves
// blocked in flock is the one the next wait adopts, and once the holder lets go, that
// helper takes the lock with nobody wanting it, lets it go at once and ends; another
// process then gets the lock at its first try.
TEST_F(TicketStoreTest, AWaitGivenUpAtItsBoundDoesNotKeepTheLockLater) {
    StoppedHolder other(file);
    ASSERT_TRUE(other.held);
    LogCapture logs;
    for (int i = 0; i < 5; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(tf::QueuedFileLock(file, std::chrono::milliseconds(200)), st::TicketsFileBusy);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, std::chrono::milliseconds(200));
        EXPECT_LT(waited, std::chrono::seconds(3));
        EXPECT_EQ(threads_named("tickets-lock"), 1u);
        EXPECT_EQ(lock_descriptors(file), 1u);
    }
    other.release();
    EXPECT_TRUE(eventually([&] { return threads_named("tickets-lock") == 0; }));
    EXPECT_EQ(lock_descriptors(file), 0u);
    EXPECT_EQ(wait_child(start_child([&] {
                  const int fd = ::open((file.string() + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
                  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
              })),
              0);
    EXPECT_NO_THROW(tf::QueuedFileLock(file, std::chrono::milliseconds(0)));
}

// While another process holds the lock, saves that give up leave at most one waiting
// thread and one lock descriptor of this process for the file, a zero wait none at all,
// and all of it ends once the holder goes; the saves given up are written by the next.
TEST_F(TicketStoreTest, SavesGivenUpLeaveOneWaiterForTheFileThatEndsWithTheHolder) {
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("T-0")));
    // The writer of that save stays idle a little while, then ends.
    ASSERT_TRUE(eventually([&] { return threads_named("tickets-save") == 0; }));
    const std::size_t threads_before = thread_count();
    StoppedHolder other(file);
    ASSERT_TRUE(other.held);
    LogCapture quiet;

    st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::milliseconds(0)});
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(st::_salvar_ticket(make_ticket("Z-" + std::to_string(i))));
    EXPECT_LE(thread_count(), threads_before);
    EXPECT_EQ(threads_named("tickets-save") + threads_named("tickets-lock"), 0u);
    EXPECT_EQ(lock_descriptors(file), 0u);

    st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::milliseconds(5)});
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0) {
            EXPECT_THROW((void)st::create_ticket(std::make_shared<st::Ticket>(make_ticket(""))), st::TicketsFileBusy);
        } else {
            EXPECT_FALSE(st::_salvar_ticket(make_ticket("W-" + std::to_string(i))));
        }
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_THROW(tf::QueuedFileLock(file, std::chrono::milliseconds(2)), st::TicketsFileBusy);
    }
    EXPECT_LE(thread_count(), threads_before + 1);
    EXPECT_LE(threads_named("tickets-save") + threads_named("tickets-lock"), 1u);
    EXPECT_LE(lock_descriptors(file), 1u);

    other.release();
    EXPECT_TRUE(eventually([&] { return threads_named("tickets-save") + threads_named("tickets-lock") == 0; }));
    EXPECT_EQ(lock_descriptors(file), 0u);
    EXPECT_LE(thread_count(), threads_before);

    st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::seconds(5)});
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("T-1")));
    Json tickets = read_json(file)["tickets"];
    EXPECT_TRUE(tickets.contains("Z-0"));
    EXPECT_TRUE(tickets.contains("W-299"));
    EXPECT_TRUE(tickets.contains("T-1"));
    EXPECT_EQ(st::unsaved_ticket_count(), 0u);
}

// A child forked while a save of this process waits for the lock, or while this process
// holds it, keeps none of the parent's lock descriptors or waiting saves: both processes
// save afterwards, the parent also while the child lives.
TEST_F(TicketStoreTest, AForkWhileASaveWaitsOrTheLockIsHeldLeavesBothProcessesSaving) {
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("T-0")));
    st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::seconds(10)});
    enum class When { ASaveWaits, TheLockIsHeld };
    for (When when : {When::ASaveWaits, When::TheLockIsHeld}) {
        SCOPED_TRACE(when == When::ASaveWaits ? "a save waits" : "the lock is held");
        const std::string tag = when == When::ASaveWaits ? "WAIT" : "HELD";
        std::optional<StoppedHolder> other;
        std::optional<tf::QueuedFileLock> ours;
        std::thread waiting;
        std::atomic<bool> saved_while_waiting{false};
        if (when == When::ASaveWaits) {
            other.emplace(file);
            ASSERT_TRUE(other->held);
            waiting = std::thread([&] { saved_while_waiting = st::_salvar_ticket(make_ticket("P-" + tag)); });
            ASSERT_TRUE(eventually([&] { return lock_descriptors(file) == 1; }));   // the writer waits in flock
        } else {
            ours.emplace(file, std::chrono::seconds(1));
        }
        int go[2], saved[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(saved), 0);
        const pid_t child = start_child([&] {
            ::close(go[1]);
            ::close(saved[0]);
            char c;
            if (::read(go[0], &c, 1) != 1) return 2;
            st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::seconds(5)});
            const bool ok = st::_salvar_ticket(make_ticket("C-" + tag));
            (void)!::write(saved[1], ok ? "y" : "n", 1);
            (void)::read(go[0], &c, 1);   // lives until the parent has saved again
            return ok ? 0 : 1;
        });
        ASSERT_GT(child, 0);
        ::close(go[0]);
        ::close(saved[1]);
        if (other) other->release();
        if (waiting.joinable()) waiting.join();
        ours.reset();
        if (when == When::ASaveWaits) {
            EXPECT_TRUE(saved_while_waiting.load());
        }
        ASSERT_EQ(::write(go[1], "x", 1), 1);
        char answer = 0;
        EXPECT_EQ(::read(saved[0], &answer, 1), 1);
        EXPECT_EQ(answer, 'y');
        st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::seconds(3)});
        EXPECT_TRUE(st::_salvar_ticket(make_ticket("Q-" + tag)));   // the child still lives
        ::close(go[1]);
        ::close(saved[0]);
        EXPECT_EQ(wait_child(child), 0);
        st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::seconds(10)});
        EXPECT_TRUE(st::_salvar_ticket(make_ticket("R-" + tag)));
        Json tickets = read_json(file)["tickets"];
        for (const char* prefix : {"C-", "Q-", "R-"}) EXPECT_TRUE(tickets.contains(prefix + tag)) << prefix << tag;
        if (when == When::ASaveWaits) {
            EXPECT_TRUE(tickets.contains("P-" + tag));
        }
    }
}

// Two workers save back to back without a pause; a third that asks for the lock now and
// then is served in its turn instead of being passed over by their quicker retries.
TEST_F(TicketStoreTest, AWaiterIsServedWhileOtherProcessesSaveBackToBack) {
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("T-0")));
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    std::vector<pid_t> busy;
    for (int p = 0; p < 2; ++p) {
        busy.push_back(start_child([&, p] {
            ::close(stop[1]);
            ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
            st::detail::reset_feedback_storage();
            st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::minutes(2)});
            for (int i = 0;; ++i) {
                char c;
                if (::read(stop[0], &c, 1) == 0) return 0;   // the parent closed the pipe
                (void)st::update_ticket("T-0", [&](st::Ticket& t) { t.categoria = std::to_string(p * 100000 + i); });
            }
        }));
    }
    ::close(stop[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::seconds(3)});
    int refused = 0;
    constexpr int kTries = 10;
    for (int i = 0; i < kTries; ++i) {
        try {
            auto ticket = std::make_shared<st::Ticket>(make_ticket(""));
            if (st::create_ticket(ticket) != std::optional<bool>(true)) ++refused;
        } catch (const st::TicketsFileBusy&) {
            ++refused;
        }
    }
    ::close(stop[1]);
    for (pid_t pid : busy) EXPECT_EQ(wait_child(pid), 0);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(read_json(file)["tickets"].size(), static_cast<std::size_t>(1 + kTries));
}

// ---- a process killed while it saves ----------------------------------------------------------

// Reads the protocol numbers a child acknowledged (one per line) until the pipe closes.
std::vector<std::string> read_acknowledged(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::string> out;
    for (std::size_t pos = 0, end; (end = all.find('\n', pos)) != std::string::npos; pos = end + 1) {
        out.push_back(all.substr(pos, end - pos));
    }
    return out;
}

// A fresh look at the file, as a new process would have: it must read without an error
// and hold every acknowledged ticket, and once that process has saved, no temporary file
// of the killed one may be left.
void expect_intact(const fs::path& file, const fs::path& dir, const std::vector<std::string>& acknowledged) {
    st::detail::reset_feedback_storage();
    st::configure_feedback_storage({.storage_path = file});
    LogCapture logs;
    auto tickets = st::_listar_tickets();
    EXPECT_TRUE(logs.records("vendrask.agents.feedback.storage", vendrask::core::logging::ERROR).empty());
    std::set<std::string> held;
    for (const auto& t : tickets) held.insert(t->protocolo);
    for (const auto& p : acknowledged) EXPECT_TRUE(held.count(p)) << p << " was acknowledged but is missing";
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("CHECK-" + std::to_string(acknowledged.size()))));
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

TEST_F(TicketStoreTest, AProcessKilledAtAnyStepOfASaveLosesNoAcknowledgedTicket) {
    std::vector<std::string> acknowledged;
    for (const char* step : {"open", "write", "fsync", "rename", "dirsync"}) {
        SCOPED_TRACE(step);
        int acks[2];
        ASSERT_EQ(::pipe(acks), 0);
        pid_t pid = start_child([&] {
            ::close(acks[0]);
            st::detail::reset_feedback_storage();
            st::configure_feedback_storage({.storage_path = file});
            for (int i = 0;; ++i) {
                if (i == 3) {
                    st::detail::set_save_fault_hook([&](std::string_view at) {
                        if (at == step) ::raise(SIGKILL);
                    });
                }
                const std::string protocolo = std::string("K-") + step + "-" + std::to_string(i);
                if (st::_salvar_ticket(make_ticket(protocolo))) {
                    const std::string line = protocolo + "\n";
                    if (::write(acks[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
                }
            }
        });
        ::close(acks[1]);
        auto got = read_acknowledged(acks[0]);
        ::close(acks[0]);
        EXPECT_EQ(wait_child(pid), 128 + SIGKILL);
        EXPECT_EQ(got.size(), 3u);
        acknowledged.insert(acknowledged.end(), got.begin(), got.end());
        expect_intact(file, dir.path(), acknowledged);
    }
}

TEST_F(TicketStoreTest, AProcessKilledAtRandomMomentsLosesNoAcknowledgedTicket) {
    std::mt19937 random(std::random_device{}());
    std::vector<std::string> acknowledged;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        int acks[2];
        ASSERT_EQ(::pipe(acks), 0);
        pid_t pid = start_child([&] {
            ::close(acks[0]);
            st::detail::reset_feedback_storage();
            st::configure_feedback_storage({.storage_path = file});
            for (int i = 0;; ++i) {
                const std::string protocolo = "R-" + std::to_string(round) + "-" + std::to_string(i);
                if (st::_salvar_ticket(make_ticket(protocolo))) {
                    const std::string line = protocolo + "\n";
                    if (::write(acks[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
                }
            }
        });
        ::close(acks[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 20000)(random)));
        ::kill(pid, SIGKILL);
        auto got = read_acknowledged(acks[0]);
        ::close(acks[0]);
        EXPECT_EQ(wait_child(pid), 128 + SIGKILL);
        acknowledged.insert(acknowledged.end(), got.begin(), got.end());
        expect_intact(file, dir.path(), acknowledged);
    }
}

// ---- held copies merged against the version they came from ----------------------------

// Starts a process of the store on `path` that runs `body` once the returned descriptor
// is closed (before then this process may take locks the child must not inherit).
template <class F>
std::pair<pid_t, int> later_worker(const fs::path& path, F body) {
    int go[2];
    if (::pipe(go) != 0) return {-1, -1};
    const pid_t pid = start_child([&, go] {
        ::close(go[1]);
        char byte;
        (void)!::read(go[0], &byte, 1);
        st::detail::reset_feedback_storage();
        st::configure_feedback_storage({.storage_path = path, .lock_timeout = std::chrono::minutes(2)});
        return body();
    });
    ::close(go[0]);
    return {pid, go[1]};
}

// A's update gives up at lock_timeout and its copy waits in memory; B then changes the
// same ticket and is told it saved. A's next save (of another ticket) keeps B's entry and
// field and A's own.
TEST_F(TicketStoreTest, AChangeWaitingInMemoryIsMergedWithAChangeAnotherProcessSavedSince) {
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("P-1")));
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("P-2")));
    auto [b, go] = later_worker(file, [] {
        return st::update_ticket("P-1",
                                 [](st::Ticket& t) {
                                     t.adicionar_historico("B");
                                     t.status = "em_andamento";
                                 }) == std::optional<bool>(true)
                   ? 0
                   : 1;
    });
    ASSERT_GT(b, 0);
    st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::milliseconds(200)});
    {
        HeldLock other(file);
        ASSERT_TRUE(other.held);
        LogCapture quiet;
        EXPECT_EQ(st::update_ticket("P-1",
                                    [](st::Ticket& t) {
                                        t.adicionar_historico("A");
                                        t.prioridade = "alta";
                                    }),
                  std::optional<bool>(false));
        EXPECT_EQ(st::unsaved_ticket_count(), 1u);
    }
    ::close(go);
    ASSERT_EQ(wait_child(b), 0);
    EXPECT_EQ(history_actions(read_json(file)["tickets"]["P-1"]), (std::vector<std::string>{"B"}));

    st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::minutes(2)});
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("P-3")));
    const Json ticket = read_json(file)["tickets"]["P-1"];
    EXPECT_EQ(history_actions(ticket), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(ticket["status"], "em_andamento");
    EXPECT_EQ(ticket["prioridade"], "alta");
    EXPECT_EQ(st::unsaved_ticket_count(), 0u);
    const auto stored = st::find_ticket_copy("P-1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(st::_ticket_to_dict(*stored), ticket);
}

// B looks a ticket up (the stored object, or a copy of it); another process then adds an
// entry and saves; B changes its ticket and saves it: the file keeps both changes, also
// when B looked the ticket up again in between (the store then holds a newer object).
TEST_F(TicketStoreTest, ASavedLookedUpTicketKeepsWhatAnotherProcessSavedSince) {
    struct Case {
        const char* name;
        bool value_copy;
        bool looked_up_again;
    };
    const Case cases[] = {
        {"the stored object", false, false},
        {"the stored object, looked up again", false, true},
        {"a value copy", true, false},
        {"a value copy, looked up again", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string number = "P-" + std::to_string(++n);
        ASSERT_TRUE(st::_salvar_ticket(make_ticket(number)));
        const auto looked = st::_buscar_ticket(number);
        ASSERT_NE(looked, nullptr);
        st::Ticket copy = *looked;
        // The other process changes the ticket as a host's tool does: look up, change, save.
        ASSERT_EQ(as_other_worker(file,
                                  [&] {
                                      auto theirs = st::_buscar_ticket(number);
                                      if (!theirs) return 2;
                                      theirs->adicionar_historico("early");
                                      theirs->atendente = "Zé";
                                      return st::_salvar_ticket(theirs) ? 0 : 1;
                                  }),
                  0);
        if (c.looked_up_again) {
            EXPECT_EQ(st::_buscar_ticket(number)->historico.size(), 1u);
        }
        if (c.value_copy) {
            copy.status = "resolvido";
            EXPECT_TRUE(st::_salvar_ticket(copy));
        } else {
            looked->adicionar_historico("late");
            EXPECT_TRUE(st::_salvar_ticket(looked));
        }
        const Json ticket = read_json(file)["tickets"][number];
        const std::vector<std::string> expected =
            c.value_copy ? std::vector<std::string>{"early"} : std::vector<std::string>{"early", "late"};
        EXPECT_EQ(history_actions(ticket), expected);
        EXPECT_EQ(ticket["atendente"], "Zé");
        EXPECT_EQ(ticket["status"], c.value_copy ? "resolvido" : "aberto");
        EXPECT_EQ(st::_ticket_to_dict(*st::_buscar_ticket(number)), ticket);
        if (!c.value_copy && !c.looked_up_again) {
            EXPECT_EQ(st::_buscar_ticket(number), looked);
        }
    }

    // Nobody else changed the ticket: the changed copy replaces it as it is.
    auto looked = st::_buscar_ticket("P-1");
    st::Ticket copy = *looked;
    copy.historico.clear();
    copy.status = "fechado";
    EXPECT_TRUE(st::_salvar_ticket(copy));
    const Json ticket = read_json(file)["tickets"]["P-1"];
    EXPECT_TRUE(ticket["historico"].empty());
    EXPECT_EQ(ticket["status"], "fechado");
}

// Processes look one ticket up, add an entry to it (to the stored object or to a copy)
// and save it, all at once: every entry reported saved is in the file, once, in time
// order.
TEST_F(TicketStoreTest, ProcessesSavingLookedUpTicketsAtOnceLoseNoEntry) {
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("P-1")));
    constexpr int kProcesses = 3;
    constexpr int kEach = 25;
    const std::vector<pid_t> children = start_children_together(kProcesses, [&](int p) {
        st::detail::reset_feedback_storage();
        st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::minutes(2)});
        int failed = 0;
        for (int i = 0; i < kEach; ++i) {
            const std::string action = "P" + std::to_string(p) + "-" + std::to_string(i);
            auto looked = st::_buscar_ticket("P-1");
            if (!looked) return 100;
            bool saved = false;
            if ((p + i) % 2 == 0) {
                looked->adicionar_historico(action);
                saved = st::_salvar_ticket(looked);
            } else {
                st::Ticket copy = *looked;
                copy.adicionar_historico(action);
                saved = st::_salvar_ticket(copy);
            }
            failed += saved ? 0 : 1;
        }
        return failed;
    });
    ASSERT_EQ(children.size(), static_cast<std::size_t>(kProcesses));
    for (pid_t pid : children) EXPECT_EQ(wait_child(pid), 0);
    const Json ticket = read_json(file)["tickets"]["P-1"];
    const auto actions = history_actions(ticket);
    EXPECT_EQ(actions.size(), static_cast<std::size_t>(kProcesses * kEach));
    EXPECT_EQ(std::set<std::string>(actions.begin(), actions.end()).size(), actions.size());
    std::vector<std::string> times;
    for (const auto& e : ticket["historico"]) times.push_back(e["data"].get<std::string>());
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

// Re-points a symbolic link at once (a new link renamed over it).
void repoint(const fs::path& link, const fs::path& to) {
    fs::path fresh = link;
    fresh += ".new";
    fs::create_symlink(to, fresh);
    fs::rename(fresh, link);
}

// A process reads its tickets through a link that is then re-pointed to another file
// (which another process writes): the process reads the new file and saves into it its
// own new ticket only; the old file keeps its tickets, and a ticket whose save had failed
// is written to the old file it belonged to. A folder link re-pointed counts the same.
TEST_F(TicketStoreTest, ALinkRePointedToAnotherFileIsReadAsANewFile) {
    const fs::path a = dir / "a.json";
    const fs::path b = dir / "b.json";
    const fs::path link = dir / "tickets-link.json";
    fs::create_symlink("a.json", link);
    st::configure_feedback_storage({.storage_path = link});
    for (const char* number : {"A-1", "A-2", "A-3"}) ASSERT_TRUE(st::_salvar_ticket(make_ticket(number)));
    {
        LogCapture quiet;
        st::detail::set_save_fault_hook([](std::string_view step) {
            if (step == "open") throw vendrask::core::OSError("injected");
        });
        EXPECT_FALSE(st::_salvar_ticket(make_ticket("A-4")));
        st::detail::set_save_fault_hook(nullptr);
    }
    ASSERT_EQ(as_other_worker(b, [] { return st::_salvar_ticket(make_ticket("B-1")) && st::_salvar_ticket(make_ticket("B-2")) ? 0 : 1; }),
              0);
    repoint(link, "b.json");

    EXPECT_EQ(st::_listar_tickets().size(), 2u);
    EXPECT_EQ(st::_buscar_ticket("A-1"), nullptr);
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("N-1")));
    auto keys = [](const fs::path& path) {
        std::set<std::string> out;
        const Json doc = read_json(path);
        for (const auto& [key, value] : doc["tickets"].items()) out.insert(key);
        return out;
    };
    EXPECT_EQ(keys(b), (std::set<std::string>{"B-1", "B-2", "N-1"}));
    EXPECT_EQ(keys(a), (std::set<std::string>{"A-1", "A-2", "A-3", "A-4"}));
    EXPECT_TRUE(fs::is_symlink(link));

    // A folder of the path that is a link, re-pointed to another folder.
    const fs::path v1 = dir / "v1";
    const fs::path v2 = dir / "v2";
    fs::create_directories(v1);
    fs::create_directories(v2);
    const fs::path current = dir / "current";
    fs::create_symlink("v1", current);
    st::configure_feedback_storage({.storage_path = current / "tickets.json"});
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("V1-1")));
    ASSERT_EQ(as_other_worker(v2 / "tickets.json", [] { return st::_salvar_ticket(make_ticket("V2-1")) ? 0 : 1; }), 0);
    repoint(current, "v2");
    ASSERT_EQ(st::_listar_tickets().size(), 1u);
    EXPECT_NE(st::_buscar_ticket("V2-1"), nullptr);
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("V2-2")));
    EXPECT_EQ(keys(v2 / "tickets.json"), (std::set<std::string>{"V2-1", "V2-2"}));
    EXPECT_EQ(keys(v1 / "tickets.json"), (std::set<std::string>{"V1-1"}));
}

// In a file this process wrote, another writer puts before our ticket a member whose key
// differs from its number only in letter case: as a whole read, the later member (ours)
// wins, and the next save keeps it.
TEST_F(TicketStoreTest, OfTwoMembersDifferingInCaseTheLaterWinsForAProcessThatWroteTheFile) {
    st::Ticket ours = make_ticket("TKT-1");
    ours.status = "resolvido";
    ASSERT_TRUE(st::_salvar_ticket(ours));
    const st::Ticket written = *st::find_ticket_copy("TKT-1");
    ASSERT_EQ(wait_child(start_child([&] {
                  st::Ticket theirs = written;
                  theirs.protocolo = "tkt-1";
                  theirs.status = "fechado";
                  auto bucket = std::make_shared<st::Bucket>();
                  bucket->put("tkt-1", std::make_shared<st::Ticket>(theirs));
                  bucket->put("TKT-1", std::make_shared<st::Ticket>(written));
                  tf::atomic_write(file, tf::document_text({{std::string(st::detail::DEFAULT_TENANT_KEY), bucket}}));
                  return 0;
              })),
              0);
    EXPECT_EQ(st::_buscar_ticket("TKT-1")->status, "resolvido");
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("TKT-2")));
    const Json tickets = read_json(file)["tickets"];
    EXPECT_EQ(tickets["TKT-1"]["status"], "resolvido");
    EXPECT_FALSE(tickets.contains("tkt-1"));
}

// ---- temporaries of other writers: other PID namespaces, killed writers ----------------------

std::vector<fs::path> temporaries_of(const fs::path& file) {
    std::vector<fs::path> out;
    const std::string prefix = "." + file.filename().string() + ".tmp-";
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) out.push_back(entry.path());
    }
    return out;
}

// Two containers sharing a volume: this process saves back to back while fresh processes
// of another PID namespace (where this process's id names nobody, and theirs name other
// processes here) read and save the same file. No save of either side may fail: neither
// takes the other's temporary file for a leftover.
TEST_F(TicketStoreTest, WritersInAnotherPidNamespaceLeaveThisProcessesSavesAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a PID namespace";
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("H-0")));
    int stop[2];   // the namespace's workers go on until this pipe's writing end closes
    int ready[2];
    ASSERT_EQ(::pipe(stop), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t outer = start_child([&] {
        ::close(stop[1]);
        ::close(ready[0]);
        if (::unshare(CLONE_NEWPID) != 0) {
            (void)!::write(ready[1], "n", 1);
            return 77;
        }
        // The first child is the namespace's first process; it starts the workers, one
        // fresh process after another, and counts the saves that failed.
        const pid_t first = start_child([&] {
            int failed = 0;
            bool told = false;
            for (int n = 0;; ++n) {
                pollfd done{.fd = stop[0], .events = POLLIN, .revents = 0};
                if (::poll(&done, 1, 0) > 0) break;
                const pid_t worker = start_child([&] {
                    st::detail::reset_feedback_storage();
                    st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::minutes(2)});
                    LogCapture quiet;
                    (void)st::_listar_tickets();
                    return st::_salvar_ticket(make_ticket("N-" + std::to_string(n))) ? 0 : 1;
                });
                failed += wait_child(worker) != 0;
                if (!told) {
                    (void)!::write(ready[1], "y", 1);
                    told = true;
                }
            }
            return std::min(failed, 60);
        });
        return wait_child(first);
    });
    ::close(stop[0]);
    ::close(ready[1]);
    char answer = 0;
    (void)!::read(ready[0], &answer, 1);
    ::close(ready[0]);
    if (answer != 'y') {
        ::close(stop[1]);
        const int rc = wait_child(outer);
        if (rc == 77) GTEST_SKIP() << "this process may not make a PID namespace";
        FAIL() << "the namespace's workers did not start (exit " << rc << ")";
    }

    constexpr int kSaves = 150;
    LogCapture logs;
    int failed = 0;
    for (int i = 1; i <= kSaves; ++i) failed += !st::_salvar_ticket(make_ticket("H-" + std::to_string(i)));
    ::close(stop[1]);
    EXPECT_EQ(failed, 0);
    for (const auto& record : logs.records("vendrask.agents.feedback.storage", vendrask::core::logging::ERROR)) {
        ADD_FAILURE() << record.exception_report;
        break;
    }
    EXPECT_EQ(wait_child(outer), 0);   // no worker's save failed either
    const Json tickets = read_json(file)["tickets"];
    for (int i = 0; i <= kSaves; ++i) EXPECT_TRUE(tickets.contains("H-" + std::to_string(i))) << i;
    EXPECT_TRUE(temporaries_of(file).empty());
}

// A writer killed half way through writing its temporary file (a near-full copy of every
// ticket) leaves it behind; the next save of another process removes it, also when that
// process read the file long before.
TEST_F(TicketStoreTest, ATemporaryLeftByAWriterKilledMidSaveIsGoneAfterTheNextSave) {
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("T-1")));
    ASSERT_EQ(as_other_worker(file,
                              [] {
                                  st::detail::set_save_fault_hook([](std::string_view step) {
                                      if (step == "write") ::raise(SIGKILL);
                                  });
                                  (void)st::_salvar_ticket(make_ticket("T-2"));
                                  return 0;
                              }),
              128 + SIGKILL);
    ASSERT_EQ(temporaries_of(file).size(), 1u);
    EXPECT_NE(st::_buscar_ticket("T-1"), nullptr);
    EXPECT_EQ(temporaries_of(file).size(), 1u);   // a lookup cannot tell it from a save under way
    EXPECT_TRUE(st::_salvar_ticket(make_ticket("T-3")));
    EXPECT_TRUE(temporaries_of(file).empty());
    EXPECT_EQ(read_json(file)["tickets"].size(), 2u);
}

}  // namespace
