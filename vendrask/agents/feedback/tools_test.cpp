/*
 * Runs the two feedback tools against a real ticket store and local mail servers, checking the
 * reply text, the stored ticket, the tickets file, the log and the mail received. Three helpers
 * drive a tool on a private io_context: alone, beside a ticker that shows whether the event loop
 * stays free, or against a timer that cancels it. SMTP settings, transport options and the ticket
 * store are shared by the whole process, so the fixture sets them up afresh for each test. A
 * change to the SMTP variables takes effect through reload_smtp_settings, which has to follow it.
 */
#include "vendrask/agents/feedback/tools.hpp"

#include "core/errors.hpp"
#include "core/blocking.hpp"
#include "core/cancel.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "testing/silent_server.hpp"
#include "testing/smtp_peer.hpp"
#include "vendrask/agents/feedback/email.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/models.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the
// frame allocator of the asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
namespace em = vendrask::agents::feedback::email;
namespace st = vendrask::agents::feedback::storage;
namespace ft = vendrask::agents::feedback::tools;
using vendrask::core::Json;
using vendrask::models::ContextNote;
using vendrask::runtime::RunContextWrapper;
using vendrask::runtime::Tool;
using vendrask::testing::EnvGuard;
using vendrask::testing::LogCapture;
using vendrask::testing::SilentServer;
using vendrask::testing::SmtpPeer;
using vendrask::testing::TempDir;

namespace {

// Makes an asynchronous tool look synchronous. io.run() keeps going while the coroutine is
// unfinished, even when its work sits on the worker pool, so the locals captured by reference
// outlive the handler. An exception from the tool comes out through the handler and is rethrown to
// the test.
std::string call(Tool& tool, RunContextWrapper& context, const Json& args) {
    asio::io_context io;
    std::string out;
    std::exception_ptr failure;
    asio::co_spawn(io, tool.invoke(context, args.dump()), [&](std::exception_ptr e, std::string r) {
        failure = e;
        out = std::move(r);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return out;
}

// Runs the tool on an io_context beside a 100 ms ticker; gives the tool's reply and the
// number of ticks while the tool ran.
std::pair<std::string, int> call_while_ticking(Tool& tool, RunContextWrapper& context, const Json& args) {
    // The ticker and the tool's coroutine share the one thread inside io.run(), so done and ticks
    // need no lock. A tool that blocked this thread would also keep the timer from firing, and the
    // count would stay near zero.
    asio::io_context io;
    int ticks = 0;
    bool done = false;
    std::string out;
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!done) {
                timer.expires_after(std::chrono::milliseconds(100));
                co_await timer.async_wait(asio::use_awaitable);
                // The tool may have finished during the wait, so the flag is read again and that
                // last wake-up is not counted.
                if (!done) ++ticks;
            }
        },
        asio::detached);
    asio::co_spawn(io, tool.invoke(context, args.dump()), [&](std::exception_ptr e, std::string r) {
        failure = e;
        out = std::move(r);
        // Set on success and on failure alike; without it the ticker would loop on and io.run()
        // would not return.
        done = true;
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return {out, ticks};
}

// Runs the tool and cancels it after `after`, as a run whose conversation ends would;
// gives the error the tool's caller got (a cancellation when the timer won).
std::exception_ptr call_and_cancel(Tool& tool, RunContextWrapper& context, const Json& args,
                                   std::chrono::milliseconds after) {
    asio::io_context io;
    std::exception_ptr caller_error;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer timer(ex, after);
            // With asio::deferred nothing starts here: the parallel group launches the tool and
            // the timer together.
            auto run = asio::co_spawn(ex, tool.invoke(context, args.dump()), asio::deferred);
            // wait_for_one cancels the slower operation once the first completes, and the group
            // reports after both have ended. When the timer wins, the tool's coroutine is
            // cancelled and `error` holds what it threw; when the tool wins, `error` is null or
            // the tool's own failure.
            auto [order, error, reply, timer_error] =
                co_await asio::experimental::make_parallel_group(std::move(run), timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            (void)reply;
            (void)timer_error;
            caller_error = error;
        },
        asio::detached);
    io.run();
    return caller_error;
}

// Keeps every worker of the pool busy until release() (so work posted meanwhile waits).
struct BusyPool {
    BusyPool() {
        // One blocking task is posted per worker. A worker held at the gate cannot take a second
        // task, so together they occupy the whole pool.
        const std::size_t workers = vendrask::core::blocking_pool_size();
        std::vector<std::future<void>> started;
        for (std::size_t i = 0; i < workers; ++i) {
            auto begun = std::make_shared<std::promise<void>>();
            started.push_back(begun->get_future());
            // The task owns its promise and a copy of the shared future, so it does not depend on
            // this object while it waits.
            asio::post(vendrask::core::blocking_pool(), [begun, gate = gate] {
                begun->set_value();
                gate.wait();
            });
        }
        // Wait until every task has begun; otherwise a worker still free could pick up what the
        // test posts next.
        for (auto& f : started) f.wait();
    }
    // Frees the workers even when a test leaves early; they would otherwise stay blocked for the
    // tests that follow.
    ~BusyPool() { release(); }
    void release() {
        // A promise accepts one value and throws on a second, so the flag lets an explicit
        // release() be followed by the destructor's.
        if (!released) open.set_value();
        released = true;
    }
    // Must stay declared before gate, whose initializer takes the future from it. Both are ready
    // before the constructor body posts the tasks.
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    bool released = false;
};

// Waits up to `limit` for the condition; gives its last value.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // The condition is tested before the clock, so it runs at least once even with a zero limit,
    // then about every 10 ms. A false result means it still failed after the deadline.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The first "<prefix>-<8 digits>-<6 upper-case hex>" in the text, or "".
std::string find_protocol(const std::string& text, const std::string& prefix) {
    // Plain range checks also cope with the accented UTF-8 text of the replies, whose bytes are
    // negative where char is signed.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto hex = [&](char c) { return digit(c) || (c >= 'A' && c <= 'F'); };
    // For the prefix TKT this is 3 + 1 + 8 + 1 + 6 = 19 characters, as in TKT-12345678-0A1B2C.
    const std::size_t length = prefix.size() + 1 + 8 + 1 + 6;
    for (auto pos = text.find(prefix + "-"); pos != std::string::npos; pos = text.find(prefix + "-", pos + 1)) {
        // Matches move to the right, so once one does not fit in the remaining text, no later one
        // can.
        if (pos + length > text.size()) break;
        std::string_view candidate(text.data() + pos, length);
        std::string_view date = candidate.substr(prefix.size() + 1, 8);
        // With TKT the digits start at offset 4, the second dash is at 12 and the hex part starts
        // at 13, which is the prefix size plus 10.
        std::string_view unique = candidate.substr(prefix.size() + 10, 6);
        if (std::all_of(date.begin(), date.end(), digit) && candidate[prefix.size() + 9] == '-' &&
            std::all_of(unique.begin(), unique.end(), hex)) {
            return std::string(candidate);
        }
    }
    return "";
}

// The default prefix equals the default of FeedbackToolsOptions::protocol_prefix; tests that set
// another prefix must pass it here too.
std::string protocol_in(const std::string& text, const std::string& prefix = "TKT") {
    return find_protocol(text, prefix);
}

struct SettingsReload {
    ~SettingsReload() {
        // The reload throws on a port that is not an integer, and an exception leaving a
        // destructor would end the test program.
        try {
            em::detail::reload_smtp_settings();
        } catch (...) {
        }
    }
};

// Gives each test its own temporary tickets file and SMTP settings read with the port, user,
// password and team address unset. Tests that send mail call use() or use_silent() afterwards.
class FeedbackToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset("FEEDBACK_STORAGE_PATH");
        env.unset("SMTP_PORT");
        env.unset("SMTP_USER");
        env.unset("SMTP_PASSWORD");
        env.unset("FEEDBACK_EMAIL_DESTINO");
        em::detail::reload_smtp_settings();
        st::detail::reset_feedback_storage();
        st::configure_feedback_storage({.storage_path = dir / "tickets.json"});
    }
    void TearDown() override {
        st::detail::reset_feedback_storage();
        // Puts the default transport options back, so the short timeouts or the CA file of one
        // test do not carry over to the next.
        em::set_smtp_transport_options({});
    }

    // Builds a new pair of tools and keeps the one asked for, or gives null for an unknown name.
    // Each call copies the options, so tools from separate calls share them only if given equal
    // ones.
    std::shared_ptr<Tool> tool(const std::string& name, const ft::FeedbackToolsOptions& options = {}) {
        for (auto& t : ft::make_feedback_tools(options)) {
            if (t->name == name) return t;
        }
        return nullptr;
    }

    // SMTP pointed at the peer, with or without a team address.
    void use(const SmtpPeer& peer, const std::string& team = "") {
        env.set("SMTP_HOST", peer.host());
        env.set("SMTP_PORT", std::to_string(peer.port()));
        env.set("SMTP_USER", peer.options().user);
        env.set("SMTP_PASSWORD", peer.options().password);
        env.set("FEEDBACK_EMAIL_DESTINO", team);
        // Comes after the variables are set, since the reload is what reads them.
        em::detail::reload_smtp_settings();
        em::set_smtp_transport_options({.extra_ca_file = peer.ca_file()});
    }

    // SMTP pointed at a server that never greets; each send gives up after `limit`.
    void use_silent(const SilentServer& silent, std::chrono::milliseconds limit, const std::string& team = "") {
        env.set("SMTP_HOST", "127.0.0.1");
        env.set("SMTP_PORT", std::to_string(silent.port()));
        env.set("SMTP_USER", "loja");
        env.set("SMTP_PASSWORD", "segredo");
        env.set("FEEDBACK_EMAIL_DESTINO", team);
        em::detail::reload_smtp_settings();
        // A server can accept a connection and then stay silent, so a limit on connecting alone
        // might not end the send; total_timeout bounds the whole exchange.
        em::set_smtp_transport_options({.connect_timeout = limit, .total_timeout = limit});
    }

    // Reads the disk rather than the store's memory, so a check on it shows that a save arrived.
    Json read_tickets_file() { return vendrask::core::loads(TempDir::read(dir / "tickets.json")); }

    LogCapture quiet;
    // Members are destroyed from the bottom up: env goes before reload, so the final reload reads
    // the environment as env leaves it. Keep this order.
    SettingsReload reload;
    EnvGuard env;
    TempDir dir;
};

TEST_F(FeedbackToolsTest, ToolSetAndSchemas) {
    auto list = ft::make_feedback_tools({.allowed_ticket_types = std::vector<std::string>{"duvida", "elogio"}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->name, "criar_ticket");
    EXPECT_EQ(list[1]->name, "enviar_email_confirmacao");
    Json def = list[0]->chat_completions_definition();
    EXPECT_EQ(def["function"]["parameters"]["properties"].size(), 7u);
    EXPECT_NE(def["function"]["parameters"]["properties"]["tipo"]["description"].get<std::string>().find(
                  "duvida, elogio"),
              std::string::npos);
    // Only protocolo is required; the seven parameters checked above belong to criar_ticket.
    EXPECT_EQ(list[1]->chat_completions_definition()["function"]["parameters"]["required"], Json::array({"protocolo"}));
}

TEST_F(FeedbackToolsTest, CreatesTicketForTheContextTenant) {
    auto criar = tool("criar_ticket", {.protocol_prefix = "ACM"});
    ContextNote note{.tenant_id = "acme", .user_name = "Ana Souza", .user_phone = "+55 11 90000-0000"};
    RunContextWrapper context{.context = &note};
    // Type and priority are matched in lower case and the description is trimmed. Name and phone
    // are left out here, so prepare_ticket takes them from the note.
    std::string out = call(*criar, context,
                           {{"tipo", "Reclamacao"}, {"descricao", "  Cobrança em dobro  "},
                            {"email_usuario", "ana@example.com"}, {"prioridade", "ALTA"}});
    std::string protocolo = protocol_in(out, "ACM");
    ASSERT_FALSE(protocolo.empty()) << out;
    EXPECT_NE(out.find("sucesso"), std::string::npos);

    EXPECT_EQ(st::_buscar_ticket(protocolo), nullptr);   // not in the default tenant
    auto ticket = st::_buscar_ticket(protocolo, {.tenant_id = "acme"});
    ASSERT_NE(ticket, nullptr);
    EXPECT_EQ(ticket->tipo, "reclamacao");
    EXPECT_EQ(ticket->descricao, "Cobrança em dobro");
    EXPECT_EQ(ticket->prioridade, "alta");
    EXPECT_EQ(ticket->nome_usuario, "Ana Souza");           // from the run context
    EXPECT_EQ(ticket->telefone_usuario, "+55 11 90000-0000");
    // The single entry is the "ticket_criado" that prepare_ticket adds before the ticket is
    // stored.
    ASSERT_EQ(ticket->historico.size(), 1u);
    Json file = vendrask::core::loads(TempDir::read(dir / "tickets.json"));
    // Tickets of a named tenant sit under "tenants" in the file; those of the default tenant are
    // under the top-level "tickets".
    EXPECT_TRUE(file["tenants"]["acme"].contains(protocolo));
}

TEST_F(FeedbackToolsTest, NoContextMeansTheDefaultTenantAndContextEmailFillsIn) {
    auto criar = tool("criar_ticket");
    // Without a note, tenant_of gives none and from_context has nothing to offer, so the e-mail
    // must come from the arguments.
    RunContextWrapper bare;
    std::string out = call(*criar, bare, {{"tipo", "duvida"}, {"descricao", "d"}, {"email_usuario", "a@b.io"}});
    EXPECT_NE(st::_buscar_ticket(protocol_in(out)), nullptr);

    ContextNote note{.user_email = "ctx@example.com"};
    RunContextWrapper context{.context = &note};
    out = call(*criar, context, {{"tipo", "duvida"}, {"descricao", "d"}});
    auto ticket = st::_buscar_ticket(protocol_in(out));
    ASSERT_NE(ticket, nullptr) << out;
    EXPECT_EQ(ticket->email_usuario, "ctx@example.com");
}

TEST_F(FeedbackToolsTest, InvalidInputIsExplainedAndNothingIsStored) {
    struct Case {
        Json args;
        std::string expected;
    };
    // The mixed case is deliberate: accepted_types lower-cases the list, so the refusal reads
    // "duvida, elogio".
    auto criar = tool("criar_ticket", {.allowed_ticket_types = std::vector<std::string>{"duvida", "Elogio"}});
    RunContextWrapper context;
    // The cases follow the order of checks in prepare_ticket: type, description, e-mail, priority.
    // Each one passes the checks before its own, so a case with two faults would show only the
    // first.
    for (const auto& c : std::vector<Case>{
             {{{"tipo", "sugestao"}, {"descricao", "d"}, {"email_usuario", "a@b.io"}}, "Tipos aceitos: duvida, elogio."},
             {{{"tipo", "duvida"}, {"descricao", "   "}, {"email_usuario", "a@b.io"}}, "descrição"},
             {{{"tipo", "duvida"}, {"descricao", "d"}}, "informe o e-mail"},
             {{{"tipo", "duvida"}, {"descricao", "d"}, {"email_usuario", "joão@exemplo"}}, "não é um endereço válido"},
             {{{"tipo", "duvida"}, {"descricao", "d"}, {"email_usuario", "a@b.io"}, {"prioridade", "máxima"}},
              "Prioridades aceitas: baixa, normal, alta, urgente."}}) {
        std::string out = call(*criar, context, c.args);
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(out.rfind("Não foi possível registrar o ticket: ", 0), 0u) << out;
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    }
    // A refusal carries no ticket, so criar_ticket returns before it posts anything to the worker
    // pool, and no file is written.
    EXPECT_TRUE(st::_listar_tickets().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "tickets.json"));
    // An accepted type in another case is stored lower-cased.
    std::string out = call(*criar, context, {{"tipo", "ELOGIO"}, {"descricao", "d"}, {"email_usuario", "a@b.io"}});
    EXPECT_EQ(st::_buscar_ticket(protocol_in(out))->tipo, "elogio");
}

TEST_F(FeedbackToolsTest, FailedSaveIsReportedTruthfully) {
    auto criar = tool("criar_ticket");
    RunContextWrapper context;
    // The fault strikes while saving, after the ticket exists. create_ticket then reports false
    // instead of throwing TicketsFileBusy, which leads to the reply that gives a protocol number
    // and admits the failed write.
    st::detail::set_save_fault_hook([](std::string_view) { throw vendrask::core::OSError("disk full"); });
    std::string out = call(*criar, context, {{"tipo", "duvida"}, {"descricao", "d"}, {"email_usuario", "a@b.io"}});
    st::detail::set_save_fault_hook(nullptr);
    std::string protocolo = protocol_in(out);
    EXPECT_FALSE(protocolo.empty());
    EXPECT_EQ(out.find("sucesso"), std::string::npos) << out;
    EXPECT_NE(out.find("falha ao gravá-lo"), std::string::npos) << out;
    EXPECT_NE(st::_buscar_ticket(protocolo), nullptr);   // kept in memory for the next save
}

TEST_F(FeedbackToolsTest, ConfirmationToCustomerAndTeamWithTheToolsBrand) {
    SmtpPeer peer;
    use(peer, "equipe@example.com");
    ft::FeedbackToolsOptions options{
        .email_config = Json{{"brand_color", "#112233"}, {"brand_name", "Acme"}, {"sla_message", "Em 2h."}}};
    // The shared brand differs from the tools' own on purpose: finding no "Outra Marca" in the
    // mail shows that the tools' email_config wins over the store's settings.
    st::configure_feedback_storage({.email_brand_name = "Outra Marca", .storage_path = dir / "tickets.json"});
    auto criar = tool("criar_ticket", options);
    auto enviar = tool("enviar_email_confirmacao", options);
    ContextNote note{.tenant_id = "acme"};
    RunContextWrapper context{.context = &note};
    std::string protocolo = protocol_in(call(*criar, context,
                                             {{"tipo", "elogio"}, {"descricao", "Ótimo atendimento"},
                                              {"email_usuario", "cliente@example.com"}, {"nome_usuario", "Bia"}}));
    std::string out = call(*enviar, context, {{"protocolo", protocolo}});
    EXPECT_NE(out.find("enviado ao usuário"), std::string::npos) << out;
    EXPECT_NE(out.find("equipe de suporte foi notificada"), std::string::npos) << out;

    auto mail = peer.deliveries();
    ASSERT_EQ(mail.size(), 2u);
    // One worker sends both messages in turn, the customer's first, so the positions in the list
    // are fixed.
    EXPECT_EQ(mail[0].rcpt_tos, std::vector<std::string>{"cliente@example.com"});
    EXPECT_EQ(mail[0].header("Subject"), "Confirmação do ticket " + protocolo + " - Acme");
    ASSERT_EQ(mail[0].decoded["parts"].size(), 2u);
    // The confirmation is sent with a plain text as well, which makes the HTML part 1; the team
    // message has no text version, so its HTML is part 0.
    std::string html = mail[0].decoded["parts"][1]["text"];
    EXPECT_NE(html.find("#112233"), std::string::npos);
    EXPECT_NE(html.find("Em 2h."), std::string::npos);
    EXPECT_EQ(html.find("Outra Marca"), std::string::npos);
    EXPECT_EQ(mail[1].rcpt_tos, std::vector<std::string>{"equipe@example.com"});
    EXPECT_NE(mail[1].decoded["parts"][0]["text"].get<std::string>().find("🎫 Novo Ticket - Acme"), std::string::npos);

    auto ticket = st::_buscar_ticket(protocolo, {.tenant_id = "acme"});
    // Only the confirmation is written to the history, so it stays the last entry even after the
    // team was notified.
    EXPECT_EQ(ticket->historico.back()["acao"], "email_confirmacao");
    EXPECT_EQ(ticket->historico.back()["detalhes"], "enviado");
}

TEST_F(FeedbackToolsTest, ConfirmationFailuresAreReportedTruthfully) {
    auto criar = tool("criar_ticket");
    auto enviar = tool("enviar_email_confirmacao");
    ContextNote note{.tenant_id = "acme"};
    RunContextWrapper context{.context = &note};
    RunContextWrapper other;
    std::string protocolo =
        protocol_in(call(*criar, context, {{"tipo", "duvida"}, {"descricao", "d"}, {"email_usuario", "a@b.io"}}));

    // Another tenant does not see the ticket.
    EXPECT_NE(call(*enviar, other, {{"protocolo", protocolo}}).find("não encontrado"), std::string::npos);

    // SMTP not configured: nothing sent, and the result says so.
    std::string out = call(*enviar, context, {{"protocolo", protocolo}});
    EXPECT_NE(out.find("Não foi possível enviar"), std::string::npos) << out;
    EXPECT_EQ(st::_buscar_ticket(protocolo, {.tenant_id = "acme"})->historico.back()["detalhes"], "falhou");

    // The server refuses the team address: the customer got the mail, the team did not.
    SmtpPeer peer({.refused_recipients = {"equipe@example.com"}});
    // The tools were made earlier, yet the new settings apply because the team address and mail
    // settings are read when sending. The ticket can be confirmed again, as the tool does not look
    // at earlier attempts.
    use(peer, "equipe@example.com");
    out = call(*enviar, context, {{"protocolo", protocolo}});
    EXPECT_NE(out.find("enviado ao usuário"), std::string::npos) << out;
    EXPECT_NE(out.find("Não foi possível notificar a equipe de suporte."), std::string::npos) << out;
    EXPECT_EQ(peer.deliveries().size(), 1u);
}

TEST_F(FeedbackToolsTest, ASilentMailServerHoldsUpOnlyItsOwnConversation) {
    SilentServer silent;
    use_silent(silent, std::chrono::milliseconds(1500));
    auto criar = tool("criar_ticket");
    auto enviar = tool("enviar_email_confirmacao");
    RunContextWrapper context;
    std::string protocolo =
        protocol_in(call(*criar, context, {{"tipo", "duvida"}, {"descricao", "d"}, {"email_usuario", "a@b.io"}}));

    // A wait of 1500 ms with a tick every 100 ms gives about 14 counted ticks; the lower bound of
    // 10 leaves room for a slow machine.
    auto [out, ticks] = call_while_ticking(*enviar, context, {{"protocolo", protocolo}});
    EXPECT_NE(out.find("Não foi possível enviar"), std::string::npos) << out;
    // The send waited about 1.5 s for the server; the event loop went on meanwhile.
    EXPECT_GE(ticks, 10);
    EXPECT_EQ(st::_buscar_ticket(protocolo)->historico.back()["detalhes"], "falhou");
}

TEST_F(FeedbackToolsTest, ABusyTicketsFileCreatesNoTicketAndHoldsUpOnlyItsConversation) {
    const auto file = dir / "tickets.json";
    // The 800 ms lock wait allows about 7 ticks, so the bound of 5 below still tells a waiting
    // coroutine from a blocked loop.
    st::configure_feedback_storage({.storage_path = file, .lock_timeout = std::chrono::milliseconds(800)});
    // flock belongs to the open file description, so this separate open conflicts with the store's
    // own even inside one process. Closing the descriptor gives the lock up.
    int other = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);   // another process's save, stuck

    auto criar = tool("criar_ticket");
    RunContextWrapper context;
    LogCapture logs;
    auto [out, ticks] = call_while_ticking(*criar, context, {{"tipo", "duvida"}, {"descricao", "d"}, {"email_usuario", "a@b.io"}});
    ::close(other);
    EXPECT_NE(out.find("Nenhum ticket foi criado"), std::string::npos) << out;
    EXPECT_NE(out.find("ocupado"), std::string::npos) << out;
    // The reply reaches the model: it names no path of the server; the log does.
    EXPECT_EQ(out.find(file.string()), std::string::npos) << out;
    EXPECT_EQ(out.find(dir.path().string()), std::string::npos) << out;
    EXPECT_EQ(out.find("bloqueado por outro processo"), std::string::npos) << out;
    // The worker draws a number before the store waits for the lock, but no ticket carries it, so
    // the reply must not mention it.
    EXPECT_EQ(protocol_in(out), "") << out;
    EXPECT_GE(ticks, 5);   // the event loop went on while the tool waited
    EXPECT_TRUE(st::_listar_tickets().empty());
    // Unlike after a failed write, nothing is kept in memory for a later save.
    EXPECT_EQ(st::unsaved_ticket_count(), 0u);
    auto errors = logs.messages("vendrask.agents.feedback.tools", vendrask::core::logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(file.string()), std::string::npos) << errors[0];

    // With the lock free again the same call creates the ticket.
    out = call(*criar, context, {{"tipo", "duvida"}, {"descricao", "d"}, {"email_usuario", "a@b.io"}});
    EXPECT_NE(st::_buscar_ticket(protocol_in(out)), nullptr) << out;
}

TEST_F(FeedbackToolsTest, NoMailIsStartedOnceTheConversationIsCancelled) {
    SmtpPeer peer;
    use(peer, "equipe@example.com");
    auto criar = tool("criar_ticket");
    auto enviar = tool("enviar_email_confirmacao");
    RunContextWrapper context;
    // The ticket has to exist before the pool is filled, because criar_ticket needs a worker too
    // and would wait for one.
    std::string protocolo =
        protocol_in(call(*criar, context, {{"tipo", "duvida"}, {"descricao", "d"}, {"email_usuario", "a@b.io"}}));
    ASSERT_FALSE(protocolo.empty());

    // The send waits for a worker; the conversation is cancelled before one is free.
    BusyPool busy;
    // By 100 ms the send is queued behind the blocked workers. The caller gets its cancellation at
    // once, while the queued task remains and finds the flag set when a worker finally runs it.
    auto error = call_and_cancel(*enviar, context, {{"protocolo", protocolo}}, std::chrono::milliseconds(100));
    EXPECT_TRUE(vendrask::core::is_cancellation(error));
    busy.release();
    // That something does not happen cannot be polled for, so the test allows a fixed time before
    // looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));   // the worker gets to it now
    EXPECT_TRUE(peer.events().empty());
    EXPECT_TRUE(peer.deliveries().empty());
    // The cancelled task returns before update_ticket, so no "email_confirmacao" entry appears.
    EXPECT_EQ(st::_buscar_ticket(protocolo)->historico.size(), 1u);   // its creation only
}

TEST_F(FeedbackToolsTest, AMailUnderWayWhenTheConversationIsCancelledIsRecordedInTheTicket) {
    SilentServer silent;   // the greeting never comes: the send is under way until it times out
    use_silent(silent, std::chrono::milliseconds(800), "equipe@example.com");
    auto criar = tool("criar_ticket");
    auto enviar = tool("enviar_email_confirmacao");
    RunContextWrapper context;
    std::string protocolo =
        protocol_in(call(*criar, context, {{"tipo", "duvida"}, {"descricao", "d"}, {"email_usuario", "a@b.io"}}));

    LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    auto error = call_and_cancel(*enviar, context, {{"protocolo", protocolo}}, std::chrono::milliseconds(200));
    EXPECT_TRUE(vendrask::core::is_cancellation(error));
    // The cancel comes at 200 ms and the send gives up at about 800 ms, so returning within 700 ms
    // shows that the caller did not wait for the worker.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));   // left at once

    // The send finishes on its own and the ticket says how it went.
    ASSERT_TRUE(eventually([&] { return st::find_ticket_copy(protocolo)->historico.size() == 2; }));
    // Works on a copy because the ticket is updated from a worker thread.
    const auto ticket = *st::find_ticket_copy(protocolo);
    EXPECT_EQ(ticket.historico.back()["acao"], "email_confirmacao");
    EXPECT_EQ(ticket.historico.back()["detalhes"], "falhou");
    EXPECT_EQ(read_tickets_file()["tickets"][protocolo]["historico"].size(), 2u);
    // The team notification, not yet started when the conversation ended, never starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // The one error is the failed confirmation. A team message, had it started, would have timed
    // out after 800 ms, within the 1200 ms wait, and added a second.
    EXPECT_EQ(logs.messages("vendrask.agents.feedback.email", vendrask::core::logging::ERROR).size(), 1u);
}

TEST_F(FeedbackToolsTest, BrokenSmtpPortFailsWhenTheToolsAreMade) {
    env.set("SMTP_PORT", "vinte");
    EXPECT_THROW(em::detail::reload_smtp_settings(), vendrask::core::ValueError);
    // make_feedback_tools reads the SMTP settings first, so the error appears although no tool is
    // called.
    EXPECT_THROW(ft::make_feedback_tools(), vendrask::core::ValueError);
    env.unset("SMTP_PORT");
}

}  // namespace
