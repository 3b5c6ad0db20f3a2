// The ticket store and the feedback tools used from many threads at once: threads
// saving together, conversations on strands of a multi-threaded io_context creating
// tickets, and the store reconfigured (as a network build does) while saves run.
#include "core/json.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "vendrask/agents/feedback/email.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/agents/feedback/tools.hpp"
#include "vendrask/models.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the
// frame allocator of the asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace em = vendrask::agents::feedback::email;
namespace st = vendrask::agents::feedback::storage;
namespace ft = vendrask::agents::feedback::tools;
using vendrask::core::Json;
using vendrask::testing::EnvGuard;
using vendrask::testing::LogCapture;
using vendrask::testing::TempDir;

// Drives the ticket store and the feedback tools with overlapping saves, updates, creations and
// mail attempts, then reads the JSON file back to judge whether anything was lost. The fixture
// clears the related environment variables, resets the store and points it at a file in a
// temporary directory of its own. Worker threads give each ticket a number or text built from
// their index, so the main thread can tell after the joins whose change is missing. The helpers
// supply a minimal ticket and collect the protocol numbers in a file as a set, where two tickets
// under one number count once.
st::Ticket make_ticket(const std::string& protocolo) {
    return st::Ticket{.protocolo = protocolo,
                      .tipo = st::TicketType::DUVIDA,
                      .descricao = "Quero trocar o endereço de entrega",
                      .email_usuario = "ana@example.com"};
}

// Every protocol number in a tickets file, whatever its layout.
std::set<std::string> protocols_in(const fs::path& file) {
    std::set<std::string> out;
    // A file that was never written counts as empty, which lets a test ask about each path the
    // store might have used.
    if (!fs::exists(file)) return out;
    Json doc = vendrask::core::loads(TempDir::read(file));
    // Takes the number from the ticket itself and not from the key it is stored under.
    auto add = [&](const Json& bucket) {
        for (const auto& [key, ticket] : bucket.items()) out.insert(ticket["protocolo"].get<std::string>());
    };
    // Tickets sit either in one bucket per tenant under "tenants" or in a single "tickets" bucket;
    // a document with neither yields an empty set.
    if (doc.contains("tenants")) {
        for (const auto& [tenant, bucket] : doc["tenants"].items()) add(bucket);
    } else if (doc.contains("tickets")) {
        add(doc["tickets"]);
    }
    return out;
}

class TicketsConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset("FEEDBACK_STORAGE_PATH");
        env.unset("SMTP_USER");
        env.unset("SMTP_PASSWORD");
        env.unset("FEEDBACK_EMAIL_DESTINO");
        // The variables are unset before this reload and the store's reset, so that values from
        // the machine running the tests are not picked up again.
        em::detail::reload_smtp_settings();
        st::detail::reset_feedback_storage();
        file = dir / "tickets.json";
        // Comes after the reset, which would otherwise undo the path.
        st::configure_feedback_storage({.storage_path = file});
    }
    // Runs before the members are destroyed, so the store has let go of the file by the time the
    // temporary directory object goes away.
    void TearDown() override { st::detail::reset_feedback_storage(); }

    LogCapture quiet;
    EnvGuard env;
    TempDir dir;
    fs::path file;
};

TEST_F(TicketsConcurrencyTest, ThreadsSavingAtOnceLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::optional<std::string> tenant;
                // Odd threads save for a tenant and even ones for none: threads 1 and 5 share
                // tenant-1, 3 and 7 share tenant-3. This gives contention both within one bucket
                // and between buckets of the same file.
                if (t % 2) tenant = "tenant-" + std::to_string(t % 4);
                const std::string protocolo = "T" + std::to_string(t) + "-" + std::to_string(i);
                if (!st::_salvar_ticket(make_ticket(protocolo), {.tenant_id = tenant})) ++failed;
                // Lookups and listings of the same tenant run between the saves.
                if (!st::_buscar_ticket(protocolo, {.tenant_id = tenant})) ++failed;
                (void)st::_listar_tickets({.tenant_id = tenant});
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(st::unsaved_ticket_count(), 0u);
    // The numbers are unique across threads, so a set smaller than 200 means that one save
    // overwrote another.
    EXPECT_EQ(protocols_in(file).size(), static_cast<std::size_t>(kThreads * kEach));
}

// Threads of one process each take a copy of one ticket, add an entry to it and save the
// copy, all at once: every copy is merged into the ticket as the others left it, so no
// entry is lost and none is stored twice.
TEST_F(TicketsConcurrencyTest, ThreadsSavingChangedCopiesOfOneTicketLoseNoEntry) {
    // The ticket has to exist before the threads start, since each pass begins by copying it.
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("P-1")));
    constexpr int kThreads = 6;
    constexpr int kEach = 20;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::optional<st::Ticket> copy = st::find_ticket_copy("P-1");
                if (!copy) {
                    ++failed;
                    // Skips the pass after counting the failure, because an empty optional must
                    // not be dereferenced below.
                    continue;
                }
                copy->adicionar_historico("T" + std::to_string(t) + "-" + std::to_string(i));
                // Other threads may have saved since this copy was taken, so it can lack their
                // entries; saving it must not remove them.
                if (!st::_salvar_ticket(*copy)) ++failed;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    const Json doc = vendrask::core::loads(TempDir::read(file));
    std::set<std::string> actions;
    for (const auto& entry : doc["tickets"]["P-1"]["historico"]) actions.insert(entry["acao"].get<std::string>());
    // Both sizes are needed: the list alone could hide one lost entry behind one stored twice, and
    // the set alone would not show a repeat. Each must be 6 times 20, 120.
    EXPECT_EQ(doc["tickets"]["P-1"]["historico"].size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(actions.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Threads create tickets from a narrow protocol source while others reconfigure the
// wait and look tickets up: every ticket is stored under a number of its own.
TEST_F(TicketsConcurrencyTest, ThreadsCreatingTicketsFromANarrowSourceGetNumbersOfTheirOwn) {
    constexpr int kThreads = 6;
    constexpr int kEach = 20;
    std::atomic<std::uint32_t> next{0};
    // Yields 0 to 149 and then starts over, so draw 151 gives 0 again and may lead to a number
    // already taken. The counter is atomic because several threads can draw at once.
    st::detail::set_protocol_random_source([&next] { return next.fetch_add(1) % 150; });
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The number is left empty for create_ticket to fill in on this shared object; the
                // lookup below uses what it wrote.
                auto ticket = std::make_shared<st::Ticket>(make_ticket(""));
                ticket->descricao = "T" + std::to_string(t) + "-" + std::to_string(i);
                // Only a result holding true counts as success; both false and an empty optional
                // are failures.
                if (st::create_ticket(ticket) != std::optional<bool>(true)) ++failed;
                auto held = st::find_ticket_copy(ticket->protocolo);
                // The description is unique to this pass, so if two tickets had been given one
                // number, the lookup would return the wrong text for one of them.
                if (!held || held->descricao != "T" + std::to_string(t) + "-" + std::to_string(i)) ++failed;
            }
        });
    }
    for (auto& th : threads) th.join();
    // The source refers to the local counter, so it must be removed before the test body ends;
    // TearDown would be too late.
    st::detail::set_protocol_random_source(nullptr);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(protocols_in(file).size(), static_cast<std::size_t>(kThreads * kEach));
}

// Runs 16 conversations on 4 threads, each creating a ticket and then asking for its confirmation
// mail, four times over. A strand keeps the steps of one conversation from overlapping, while
// different conversations meet in the store.
TEST_F(TicketsConcurrencyTest, ConversationsOnStrandsCreateTicketsAndSendConfirmations) {
    constexpr int kConversations = 16;
    constexpr int kTicketsEach = 4;
    auto tools = ft::make_feedback_tools({.protocol_prefix = "CNC"});
    // The tools are picked by position, so this test depends on the order in which
    // make_feedback_tools returns them.
    auto criar = tools[0];
    auto enviar = tools[1];
    asio::io_context io;
    std::mutex replies_mutex;
    std::vector<std::string> replies;
    std::atomic<int> failures{0};
    for (int c = 0; c < kConversations; ++c) {
        asio::co_spawn(
            asio::make_strand(io),
            [&, c]() -> asio::awaitable<void> {
                // The context holds a pointer to the note. Both live in the coroutine's frame, so
                // they stay valid while it is suspended in a tool call.
                vendrask::models::ContextNote note{.tenant_id = "loja-" + std::to_string(c % 3)};
                vendrask::runtime::RunContextWrapper context{.context = &note};
                for (int i = 0; i < kTicketsEach; ++i) {
                    Json args{{"tipo", "reclamacao"},
                              {"descricao", "Pedido " + std::to_string(c) + "/" + std::to_string(i) + " atrasado"},
                              {"email_usuario", "cliente" + std::to_string(c) + "@example.com"}};
                    std::string create_args = args.dump();
                    std::string reply = co_await criar->invoke(context, std::move(create_args));
                    auto pos = reply.find("CNC-");
                    if (pos == std::string::npos || reply.find("sucesso") == std::string::npos) {
                        ++failures;
                        // Without a number there is nothing to confirm. The missing reply also
                        // makes the size check at the end fail.
                        continue;
                    }
                    // Takes "CNC-" and the 15 characters after it. If the length of the numbers
                    // changes, this must change too, or the second tool is asked about a ticket
                    // that does not exist.
                    std::string protocolo = reply.substr(pos, 19);
                    // SMTP is not configured: the confirmation fails quickly and is recorded.
                    Json send_args = Json::object();
                    send_args["protocolo"] = protocolo;
                    std::string send_text = send_args.dump();
                    std::string sent = co_await enviar->invoke(context, std::move(send_text));
                    const std::string not_sent = "Não foi possível enviar";
                    // The failure message is the expected answer here, so its absence is what
                    // counts as an error.
                    if (sent.find(not_sent) == std::string::npos) ++failures;
                    // Locked after the last co_await of the pass and released at its end, so the
                    // mutex is never held while the coroutine is suspended.
                    std::lock_guard lock(replies_mutex);
                    replies.push_back(protocolo);
                }
            },
            [&](std::exception_ptr e) {
                // An exception that leaves the coroutine is delivered to this handler and not
                // thrown from io.run(), so ignoring it would hide the failure.
                if (e) ++failures;
            });
    }
    std::vector<std::thread> threads;
    // The conversations are queued before any thread calls run(); on a context with no work, run()
    // would return at once. Each thread leaves when all of them have finished.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kConversations * kTicketsEach));
    auto in_file = protocols_in(file);
    for (const auto& p : replies) EXPECT_TRUE(in_file.count(p)) << p;
    for (int c = 0; c < 3; ++c) {
        for (const auto& t : st::_listar_tickets({.tenant_id = "loja-" + std::to_string(c)})) {
            ASSERT_FALSE(t->historico.empty());
            // A failed mail still adds its entry to the history, after whatever the creation
            // recorded.
            EXPECT_EQ(t->historico.back()["acao"], "email_confirmacao");
        }
    }
}

// Four threads save while another keeps moving the store between three paths. Where a ticket lands
// depends on timing, so the test asks only that a save reported as done can be found somewhere.
TEST_F(TicketsConcurrencyTest, TheStoreIsReconfiguredWhileSavesRun) {
    const fs::path second = dir / "outro" / "tickets.json";
    const fs::path from_env = dir / "env.json";   // where a build's first, path-less call points
    env.set("FEEDBACK_STORAGE_PATH", from_env.string());
    std::atomic<bool> stop{false};
    std::mutex saved_mutex;
    std::vector<std::string> saved;
    std::vector<std::thread> savers;
    for (int t = 0; t < 4; ++t) {
        savers.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                const std::string protocolo = "R" + std::to_string(t) + "-" + std::to_string(i);
                // Only saves that returned true are noted, since those are the ones the store has
                // promised to keep.
                if (st::_salvar_ticket(make_ticket(protocolo), {.tenant_id = t % 2 ? "acme" : "beta"})) {
                    std::lock_guard lock(saved_mutex);
                    saved.push_back(protocolo);
                }
                // The e-mail bodies read the shared brand settings while they change.
                (void)em::_gerar_email_confirmacao(make_ticket(protocolo));
            }
        });
    }
    // What a network build of one tenant does while another tenant's turns run.
    std::thread builder([&] {
        for (int i = 0; !stop; ++i) {
            // The call without a path comes first in each pass; the next one then names the second
            // file for odd i and the first for even i.
            st::configure_feedback_storage();
            st::configure_feedback_storage({.protocol_prefix = "B" + std::to_string(i % 7),
                                            .email_brand_name = "Marca " + std::to_string(i),
                                            .storage_path = i % 2 ? second : file});
            (void)st::_get_storage_path();
            (void)st::_protocol_prefix();
            (void)st::email_config_snapshot();
            (void)em::smtp_transport_options();
        }
    });
    // The savers are joined before the flag is set, so the reconfiguring goes on until the last
    // save is over; the builder's loop ends only through that flag.
    for (auto& th : savers) th.join();
    stop = true;
    builder.join();

    // Every ticket a save reported as written is in one of the files.
    auto first_file = protocols_in(file);
    auto second_file = protocols_in(second);
    auto env_file = protocols_in(from_env);
    for (const auto& p : saved) EXPECT_TRUE(first_file.count(p) || second_file.count(p) || env_file.count(p)) << p;
    // Guards against an empty list, with which the loop above would pass without checking
    // anything.
    EXPECT_FALSE(saved.empty());
}

// Saves of several threads that wait together for the file (another open file holds its
// lock, as another process would) are written by one rewrite, and each caller is told
// its own outcome: saved only once the file holds its change, nothing for a ticket that
// is not there or a cancelled creation, and when that rewrite fails, every save it
// carried fails and stays unsaved for the next one.
TEST_F(TicketsConcurrencyTest, SavesWaitingTogetherShareOneRewriteAndEachGetsItsOwnOutcome) {
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("BASE")));
    for (const bool rewrite_fails : {false, true}) {
        SCOPED_TRACE(rewrite_fails ? "the rewrite fails" : "the rewrite succeeds");
        const std::string round = rewrite_fails ? "F" : "S";
        std::atomic<int> rewrites{0};
        // Opens are counted to tell how many rewrites took place. In the second round the throw at
        // "fsync" makes the rewrite fail after it has begun.
        st::detail::set_save_fault_hook([&](std::string_view step) {
            if (step == "open") ++rewrites;
            if (rewrite_fails && step == "fsync") throw std::runtime_error("disk full");
        });
        const int lock_fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock_fd, 0);
        // A flock belongs to the open file description, so this separate open blocks the store
        // even within one process. LOCK_NB makes the test fail at once, and not hang, if the lock
        // is already held.
        ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);

        constexpr int kSavers = 6;
        std::atomic<int> started{0};
        std::vector<std::optional<bool>> saved(kSavers);
        // Holds int and not bool because vector<bool> packs its elements into shared words, and
        // threads writing neighbouring ones would race.
        std::vector<int> in_file_when_told(kSavers, 0);
        // The first two start as true so that the empty result expected later must come from the
        // call; the third starts empty for the same reason.
        std::optional<bool> missing_update = true, cancelled_create = true, real_update;
        std::vector<std::thread> threads;
        for (int t = 0; t < kSavers; ++t) {
            threads.emplace_back([&, t] {
                const std::string protocolo = round + "-" + std::to_string(t);
                ++started;
                saved[t] = st::_salvar_ticket(make_ticket(protocolo));
                // Read straight after the save returns, while other callers may still be waiting,
                // to check that the answer did not come before the file held the ticket.
                in_file_when_told[t] = protocols_in(file).count(protocolo) == 1 ? 1 : 0;
            });
        }
        threads.emplace_back([&] {
            ++started;
            missing_update = st::update_ticket("NOWHERE", [](st::Ticket& t) { t.status = "resolvido"; });
        });
        threads.emplace_back([&] {
            ++started;
            cancelled_create = st::create_ticket(std::make_shared<st::Ticket>(make_ticket(round + "-cancelled")),
                                                 {.cancelled = [] { return true; }});
        });
        threads.emplace_back([&] {
            ++started;
            real_update = st::update_ticket("BASE", [&](st::Ticket& t) { t.categoria = round; });
        });
        while (started.load() < kSavers + 3) std::this_thread::yield();
        // The counter goes up before each call, so it does not show that the call has reached the
        // lock; the pause gives it time to. Closing the descriptor then releases them all.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));   // every save is waiting now
        ::close(lock_fd);
        for (auto& th : threads) th.join();
        // The hook refers to this round's locals, so it is removed after the joins and before they
        // go out of scope.
        st::detail::set_save_fault_hook(nullptr);

        EXPECT_EQ(rewrites.load(), 1);
        for (int t = 0; t < kSavers; ++t) {
            EXPECT_EQ(saved[t], std::optional<bool>(!rewrite_fails)) << t;
            EXPECT_EQ(in_file_when_told[t], rewrite_fails ? 0 : 1) << t;
        }
        EXPECT_EQ(missing_update, std::nullopt);
        EXPECT_EQ(cancelled_create, std::nullopt);
        EXPECT_EQ(real_update, std::optional<bool>(!rewrite_fails));
        EXPECT_EQ(protocols_in(file).count(round + "-cancelled"), 0u);
        // A failed rewrite leaves seven tickets pending: the six new ones and the changed BASE.
        // The update of a missing ticket and the cancelled creation add nothing.
        EXPECT_EQ(st::unsaved_ticket_count(), rewrite_fails ? static_cast<std::size_t>(kSavers + 1) : 0u);
    }
    // The next save writes what the failed rewrite carried.
    ASSERT_TRUE(st::_salvar_ticket(make_ticket("LAST")));
    const auto stored = protocols_in(file);
    for (int t = 0; t < 6; ++t) EXPECT_EQ(stored.count("F-" + std::to_string(t)), 1u) << t;
    // The second round set the category to "F", and that change must have survived its failed
    // rewrite.
    EXPECT_EQ(st::find_ticket_copy("BASE")->categoria, "F");
}

TEST_F(TicketsConcurrencyTest, TransportOptionsAreReadWhileTheyChange) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            // The timeout cycles through 1000 to 1004 ms, so a reader that sees less than 1000 has
            // read something never written here; the initial value has to meet that bound too.
            em::set_smtp_transport_options({.connect_timeout = std::chrono::milliseconds(1000 + i % 5)});
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto options = em::smtp_transport_options();
                EXPECT_GE(options.connect_timeout.count(), 1000);
                (void)em::smtp_settings();
            }
        });
    }
    for (auto& th : readers) th.join();
    stop = true;
    writer.join();
    // TearDown resets only the store, so the transport options are put back here for the tests
    // that follow.
    em::set_smtp_transport_options({});
}

}  // namespace
