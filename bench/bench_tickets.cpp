// The tickets file: what a save costs, and how long it holds the file lock, with 5,000
// tickets (about 4.6 MB) in the file.
//
//   BM_SaveUnchanged       one ticket changed and saved; the file is the one this process
//                          last wrote (nothing to merge)
//   BM_SaveAfterOtherWriter  the same, after another writer replaced the file (one ticket
//                          of theirs changed), so the save reads the file and merges it
//   BM_ReadFile / BM_Loads   reading and checking the file; the JSON parse alone
//   BM_ReadFileHoldingTheOthers  the read of that save: the tickets this process holds
//                          unchanged are skipped, the changed one parsed
//   BM_WriteText           the file's text from the buckets (no disk); ...ThroughJson: the
//                          same text through a JSON document and the general writer
//
// Counters: `save_ms` is the wall time of the store's save call, which takes the file lock
// first and releases it last, so on an uncontended file it is the time the lock is held.
//
// `bench_tickets --load [--processes=16] [--rate=8] [--seconds=60] [--threads=4]
// [--tickets=5000]` runs the load instead: that many worker processes create tickets in
// the same file (of `tickets` tickets at the start) at `rate` tickets per second all
// together (each from a pool of `threads` threads, as a service would), for a bounded
// time; a thread behind its schedule catches up back to back, and makes no call after
// the end. It prints the tickets created of those offered, the refusals (the lock not
// had in time, or a failed save), the p50/p95/slowest create_ticket overall and for each
// worker, and each worker's resident memory at the start and the end, then exits.
#include "core/json.hpp"
#include "testing/child_process.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/agents/feedback/tickets_file.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace st = vendrask::agents::feedback::storage;
namespace tf = vendrask::agents::feedback::tickets_file;
using vendrask::core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTickets = 5000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A ticket shaped like the ones a service stores: Portuguese text with accents, an
// address, a phone number, sometimes a reply, a history entry with quotes, an emoji, a
// line break and a tab.
std::shared_ptr<st::Ticket> make_ticket(std::size_t i) {
    char number[32];
    std::snprintf(number, sizeof number, "TKT-20261218-%06zX", i);
    auto t = std::make_shared<st::Ticket>();
    t->protocolo = number;
    t->tipo = i % 3 == 0 ? "reclamacao" : i % 3 == 1 ? "duvida" : "sugestao";
    t->descricao = "Olá, não consigo acessar minha conta desde ontem; já tentei redefinir a senha "
                   "três vezes e a mensagem de erro continua aparecendo no aplicativo. Pedido nº " +
                   std::to_string(i) + ".";
    t->email_usuario = "cliente" + std::to_string(i) + "@exemplo.com.br";
    t->nome_usuario = "João da Silva Conceição " + std::to_string(i);
    t->telefone_usuario = "+55 11 9" + std::to_string(10000000 + i);
    t->prioridade = i % 5 == 0 ? "alta" : "normal";
    t->status = i % 4 == 0 ? "resolvido" : "aberto";
    t->categoria = "conta";
    char agent[16];
    std::snprintf(agent, sizeof agent, "Agente %04zu", i % 10000);
    t->atendente = agent;
    if (i % 3 == 0) t->resposta = "Obrigado! Encaminhado à equipe técnica.";
    t->historico.push_back(Json{{"data", "2026-12-18T11:00:00.123456"},
                                {"acao", "resposta"},
                                {"detalhes", "Cliente: \"ainda não funciona\" 👍\nverificar\tnovamente"}});
    return t;
}

// A temporary folder with a file of `count` tickets (5,000 unless told) written by the
// store, the store pointed at it.
struct TicketsFolder {
    fs::path dir;
    fs::path file;

    explicit TicketsFolder(std::size_t count = kTickets) {
        char tmpl[] = "/tmp/bench_tickets_XXXXXX";
        dir = ::mkdtemp(tmpl);
        file = dir / "feedback_tickets.json";
        st::detail::reset_feedback_storage();
        st::configure_feedback_storage({.storage_path = file});
        auto bucket = st::_bucket_for(std::nullopt);
        for (std::size_t i = 0; i < count; ++i) {
            auto t = make_ticket(i);
            std::string key = t->protocolo;
            bucket->put(key, std::move(t));
        }
        st::_save_tickets_to_file();
    }
    ~TicketsFolder() {
        st::detail::reset_feedback_storage();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    TicketsFolder(const TicketsFolder&) = delete;
    TicketsFolder& operator=(const TicketsFolder&) = delete;
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Another writer's save: the file replaced (new inode) by a copy in which one ticket's
// "atendente" changed.
void other_writer_changes(const fs::path& file, std::size_t round) {
    std::string text = read_all(file);
    static const std::string marker = "\"atendente\": \"Agente ";
    std::size_t at = text.find(marker, (round * 7919) % (text.size() - 1000));
    if (at == std::string::npos) at = text.find(marker);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04zu", round % 10000);
    text.replace(at + marker.size(), 4, digits, 4);
    fs::path tmp = file;
    tmp += ".other";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(tmp, file);
}

// One stored ticket changed (untimed), then the save call alone is timed.
void BM_SaveUnchanged(benchmark::State& state) {
    TicketsFolder folder;
    std::size_t round = 0;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        char number[32];
        std::snprintf(number, sizeof number, "TKT-20261218-%06zX", (round * 31) % kTickets);
        auto held = st::_buscar_ticket(number);
        held->status = round % 2 == 0 ? "em_andamento" : "aberto";
        held->adicionar_historico("status_alterado", "Alterado pelo atendente");
        ++round;
        state.ResumeTiming();
        const auto start = Clock::now();
        st::_save_tickets_to_file();
        total += ms_since(start);
    }
    state.counters["save_ms"] = total / static_cast<double>(state.iterations());
    state.counters["file_MB"] = static_cast<double>(fs::file_size(folder.file)) / 1e6;
}
BENCHMARK(BM_SaveUnchanged)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_SaveAfterOtherWriter(benchmark::State& state) {
    TicketsFolder folder;
    std::size_t round = 0;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        other_writer_changes(folder.file, round);
        char number[32];
        std::snprintf(number, sizeof number, "TKT-20261218-%06zX", (round * 31 + 5) % kTickets);
        auto held = st::_buscar_ticket(number);
        held->status = round % 2 == 0 ? "em_andamento" : "aberto";
        ++round;
        state.ResumeTiming();
        const auto start = Clock::now();
        st::_save_tickets_to_file();
        total += ms_since(start);
    }
    state.counters["save_ms"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SaveAfterOtherWriter)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_ReadFile(benchmark::State& state) {
    TicketsFolder folder;
    for (auto _ : state) {
        auto content = tf::read_file_content(folder.file);
        benchmark::DoNotOptimize(content);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(folder.file)));
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

// The read of a save after another writer changed one ticket: every other ticket is held
// with the digest of its text, so only that one is parsed.
void BM_ReadFileHoldingTheOthers(benchmark::State& state) {
    TicketsFolder folder;
    std::map<std::pair<std::string, std::string>, std::size_t> held;
    (void)tf::document_text(st::_all_buckets(), [&](const std::string& tenant, const std::string& key,
                                                    std::size_t digest) { held[{tenant, key}] = digest; });
    other_writer_changes(folder.file, 1);
    const tf::HeldTicket holds = [&](const std::string& tenant, const std::string& key, std::size_t digest) {
        auto it = held.find({tenant, key});
        return it != held.end() && it->second == digest;
    };
    std::size_t read = 0;
    for (auto _ : state) {
        auto content = tf::read_file_content(folder.file, holds);
        read = 0;
        for (const auto& bucket : content.buckets) read += bucket.tickets.size();
        benchmark::DoNotOptimize(content);
    }
    state.counters["tickets_parsed"] = static_cast<double>(read);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(folder.file)));
}
BENCHMARK(BM_ReadFileHoldingTheOthers)->Unit(benchmark::kMillisecond);

void BM_Loads(benchmark::State& state) {
    TicketsFolder folder;
    const std::string text = read_all(folder.file);
    for (auto _ : state) {
        Json value = vendrask::core::loads(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Loads)->Unit(benchmark::kMillisecond);

void BM_WriteText(benchmark::State& state) {
    TicketsFolder folder;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = tf::document_text(st::_all_buckets());
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteText)->Unit(benchmark::kMillisecond);

// The same text through a JSON document of the buckets and the general indented writer.
void BM_WriteTextThroughJson(benchmark::State& state) {
    TicketsFolder folder;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = vendrask::core::dumps_indented(tf::build_document(st::_all_buckets()), 2);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteTextThroughJson)->Unit(benchmark::kMillisecond);

// ---- the load ------------------------------------------------------------------------

long resident_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

struct WorkerReport {
    int created = 0;
    int refused = 0;
    int failed = 0;
    double slowest_ms = 0;
    double total_ms = 0;
    long rss_start_kb = 0;
    long rss_end_kb = 0;
    double p50_ms = 0;
    double p95_ms = 0;
};

// The value below which `share` of the sorted values lie.
double percentile(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

// One worker process: `thread_count` threads take turns creating tickets at `per_second`.
WorkerReport run_worker(const fs::path& file, int index, double per_second, double seconds, int thread_count,
                        std::vector<double>& times) {
    st::detail::reset_feedback_storage();
    st::configure_feedback_storage({.protocol_prefix = "W" + std::to_string(index), .storage_path = file});
    st::_load_tickets_from_file();
    WorkerReport report;
    std::mutex mutex;
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    // Threads of a service, each creating tickets in turn: every thread works on its own
    // allocator arena, as the threads of a host do.
    const int pool = thread_count;
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::duration<double>(seconds);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pool / per_second));
    const double offset = std::uniform_real_distribution<double>(0, 1)(random);
    std::vector<std::thread> threads;
    for (int k = 0; k < pool; ++k) {
        threads.emplace_back([&, k] {
            auto next = begin + std::chrono::duration_cast<Clock::duration>(period * ((offset + k) / pool));
            for (std::size_t n = static_cast<std::size_t>(k); next < end && Clock::now() < end;
                 n += pool, next += period) {
                std::this_thread::sleep_until(next);
                auto ticket = make_ticket(n % kTickets);
                ticket->protocolo.clear();
                const auto start = Clock::now();
                std::optional<bool> saved;
                bool busy = false;
                try {
                    saved = st::create_ticket(ticket);
                } catch (const st::TicketsFileBusy&) {
                    busy = true;
                }
                const double took = ms_since(start);
                std::lock_guard lock(mutex);
                if (busy) ++report.refused;
                else if (!saved || !*saved) ++report.failed;
                else ++report.created;
                report.slowest_ms = std::max(report.slowest_ms, took);
                report.total_ms += took;
                times.push_back(took);
                if (report.rss_start_kb == 0) report.rss_start_kb = resident_kb();
            }
        });
    }
    for (auto& t : threads) t.join();
    report.rss_end_kb = resident_kb();
    std::sort(times.begin(), times.end());
    report.p50_ms = percentile(times, 0.5);
    report.p95_ms = percentile(times, 0.95);
    return report;
}

int run_load(int processes, double rate, double seconds, int threads, std::size_t tickets) {
    TicketsFolder folder(tickets);
    st::detail::reset_feedback_storage();
    std::printf("load: %d processes x %d threads, %.1f tickets/s together, %.0f s, %zu tickets (%.2f MB) at start\n",
                processes, threads, rate, seconds, tickets, static_cast<double>(fs::file_size(folder.file)) / 1e6);
    std::fflush(stdout);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < processes; ++i) {
        int fds[2];
        if (::pipe(fds) != 0) return 1;
        pid_t pid = vendrask::testing::start_child([&, i] {
            ::close(fds[0]);
            std::vector<double> times;
            WorkerReport r = run_worker(folder.file, i, rate / processes, seconds, threads, times);
            const std::size_t count = times.size();
            (void)!::write(fds[1], &r, sizeof r);
            (void)!::write(fds[1], &count, sizeof count);
            for (std::size_t at = 0; at < count;) {
                const ssize_t n = ::write(fds[1], times.data() + at, (count - at) * sizeof(double));
                if (n <= 0) break;
                at += static_cast<std::size_t>(n) / sizeof(double);
            }
            ::close(fds[1]);
            return 0;
        });
        ::close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    WorkerReport all;
    long start_max = 0, end_max = 0, start_min = 1L << 40, end_min = 1L << 40;
    int reported = 0;
    std::vector<double> every;
    std::vector<WorkerReport> each;
    for (auto& [pid, fd] : children) {
        WorkerReport r;
        std::size_t count = 0;
        if (::read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r) &&
            ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
            std::vector<double> times(count);
            std::size_t got = 0;
            while (got < count * sizeof(double)) {
                const ssize_t n = ::read(fd, reinterpret_cast<char*>(times.data()) + got, count * sizeof(double) - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            times.resize(got / sizeof(double));
            every.insert(every.end(), times.begin(), times.end());
            each.push_back(r);
            ++reported;
            all.created += r.created;
            all.refused += r.refused;
            all.failed += r.failed;
            all.total_ms += r.total_ms;
            all.slowest_ms = std::max(all.slowest_ms, r.slowest_ms);
            start_max = std::max(start_max, r.rss_start_kb);
            end_max = std::max(end_max, r.rss_end_kb);
            start_min = std::min(start_min, r.rss_start_kb);
            end_min = std::min(end_min, r.rss_end_kb);
        }
        ::close(fd);
        vendrask::testing::wait_child(pid);
    }
    const int calls = all.created + all.refused + all.failed;
    std::printf("workers reporting: %d of %d\n", reported, processes);
    std::printf("tickets created: %d (%.1f/s) of %.0f offered, refused (lock not had in time): %d, failed saves: %d\n",
                all.created, all.created / seconds, rate * seconds, all.refused, all.failed);
    std::sort(every.begin(), every.end());
    std::printf("create_ticket: mean %.1f ms, p50 %.1f ms, p95 %.1f ms, slowest %.1f ms\n",
                calls ? all.total_ms / calls : 0.0, percentile(every, 0.5), percentile(every, 0.95), all.slowest_ms);
    double p50_min = 0, p50_max = 0;
    for (std::size_t i = 0; i < each.size(); ++i) {
        const WorkerReport& r = each[i];
        std::printf("  worker %zu: %d created, %d refused, p50 %.1f ms, p95 %.1f ms, slowest %.1f ms, "
                    "memory %.1f -> %.1f MB\n",
                    i, r.created, r.refused + r.failed, r.p50_ms, r.p95_ms, r.slowest_ms, r.rss_start_kb / 1024.0,
                    r.rss_end_kb / 1024.0);
        p50_min = i == 0 ? r.p50_ms : std::min(p50_min, r.p50_ms);
        p50_max = i == 0 ? r.p50_ms : std::max(p50_max, r.p50_ms);
    }
    std::printf("worker p50 spread: %.1f-%.1f ms (%.2fx)\n", p50_min, p50_max, p50_min > 0 ? p50_max / p50_min : 0.0);
    std::printf("worker resident memory: start %.1f-%.1f MB, end %.1f-%.1f MB\n", start_min / 1024.0,
                start_max / 1024.0, end_min / 1024.0, end_max / 1024.0);
    std::printf("file at end: %.2f MB\n", static_cast<double>(fs::file_size(folder.file)) / 1e6);
    return all.refused == 0 && all.failed == 0 && reported == processes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool load = false;
    int processes = 16;
    double rate = 8, seconds = 60;
    int threads = 4;
    long tickets = static_cast<long>(kTickets);
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--load") load = true;
        else if (arg.rfind("--processes=", 0) == 0) processes = std::atoi(argv[i] + 12);
        else if (arg.rfind("--rate=", 0) == 0) rate = std::atof(argv[i] + 7);
        else if (arg.rfind("--seconds=", 0) == 0) seconds = std::atof(argv[i] + 10);
        else if (arg.rfind("--threads=", 0) == 0) threads = std::atoi(argv[i] + 10);
        else if (arg.rfind("--tickets=", 0) == 0) tickets = std::atol(argv[i] + 10);
        else rest.push_back(argv[i]);
    }
    if (load) {
        return run_load(std::max(processes, 1), std::max(rate, 0.1), std::clamp(seconds, 1.0, 3600.0),
                        std::clamp(threads, 1, 256), static_cast<std::size_t>(std::clamp(tickets, 0L, 1000000L)));
    }
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
