/*
 * Runs an SMTP server script as a child process and reads back what it did through files. The
 * constructor has the process-wide authority issue a certificate when STARTTLS is wanted, forks
 * the script and blocks until its first output line gives the port. From then on the two sides
 * share a temporary directory: the script is told where to put mail and events, and the query
 * methods reread those files on each call, keeping no cache. The destructor ends the child before
 * the directory member is destroyed.
 */
#include "testing/smtp_peer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vendrask::testing {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an exception, so error messages can
// include a log that was never created.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The pointers lead into the strings of `args`, which must outlive the result and stay unchanged.
// execv finds the end of the list by the closing null pointer.
std::vector<char*> c_argv(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Runs a program to completion, its output going to `log`; throws when it fails.
void run_command(std::vector<std::string> args, const fs::path& log) {
    // Built before the fork: in the child of a process with several threads, allocating memory
    // could block on a lock that another thread held.
    auto argv = c_argv(args);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal handler can interrupt the wait while the child still runs; only that error is
    // retried.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A failed execv arrives here as exit status 127. Death by a signal counts as failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
        throw std::runtime_error("command failed: " + line + "\n" + read_file(log));
    }
}

// The script sits beside this source file; its folder is fixed when the library is built
// (an absolute path), so a test binary finds it whatever folder it runs from.
fs::path script_path() {
    return fs::path(VENDRASK_TESTING_SOURCE_DIR) / "smtp_peer.py";
}

bool is_ip_address(const std::string& name) {
    return !name.empty() && (name.find(':') != std::string::npos ||
                             std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }));
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // The inner cast keeps bytes above 127 from reaching tolower as negative values, which would
    // be undefined behaviour.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::string> find_header(const core::Json& list, std::string_view name) {
    // Anything but an array counts as having no headers; otherwise each entry is read as a [name,
    // value] pair.
    if (!list.is_array()) return std::nullopt;
    std::string wanted = lower_ascii(name);
    for (const auto& pair : list) {
        if (lower_ascii(pair.at(0).get<std::string>()) == wanted) return pair.at(1).get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

// ---- certificate authority -------------------------------------------------------------

const TestCertificateAuthority& TestCertificateAuthority::instance() {
    // Initialised once even when several threads arrive together. If the constructor throws, the
    // next call tries again.
    static const TestCertificateAuthority ca;
    return ca;
}

TestCertificateAuthority::TestCertificateAuthority() {
    static TempDir dir;   // lives as long as the authority
    dir_ = dir.path();
    cert_ = dir_ / "ca.pem";
    key_ = dir_ / "ca.key";
    // -nodes leaves the key unencrypted, so openssl asks for no passphrase here or when signing.
    // CA:TRUE and keyCertSign let a verifying client accept this certificate as an issuer.
    run_command({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key_.string(), "-out", cert_.string(), "-days", "2", "-subj",
                 "/CN=vendrask throw-away test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"},
                dir_ / "openssl.log");
}

std::pair<fs::path, fs::path> TestCertificateAuthority::issue_server_certificate(const std::vector<std::string>& names,
                                                                                const fs::path& dir) const {
    if (names.empty()) throw std::invalid_argument("a server certificate needs at least one name");
    fs::path key = dir / "server.key";
    fs::path csr = dir / "server.csr";
    fs::path cert = dir / "server.pem";
    fs::path ext = dir / "server.ext";
    std::string san = "subjectAltName=";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) san += ",";
        san += (is_ip_address(names[i]) ? "IP:" : "DNS:") + names[i];
    }
    {
        // The enclosing block closes the stream, so the text is on file before openssl reads it.
        std::ofstream out(ext);
        out << san << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            << "extendedKeyUsage=serverAuth\n";
    }
    fs::path log = dir / "openssl.log";
    run_command({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key.string(), "-out", csr.string(), "-subj", "/CN=" + names.front()},
                log);
    // Signs the request made by the previous command. The extensions come from the -extfile
    // argument, and the serial file goes into `dir`, so issuing does not write to the authority's
    // own folder.
    run_command({"/usr/bin/openssl", "x509", "-req", "-in", csr.string(), "-CA", cert_.string(), "-CAkey",
                 key_.string(), "-CAcreateserial", "-CAserial", (dir / "ca.srl").string(), "-out", cert.string(),
                 "-days", "2", "-extfile", ext.string()},
                log);
    return {cert, key};
}

// ---- delivered messages ------------------------------------------------------------------

std::optional<std::string> SmtpDelivery::header(std::string_view name) const {
    return find_header(decoded.value("headers", core::Json::array()), name);
}

std::optional<std::string> SmtpDelivery::raw_header(std::string_view name) const {
    return find_header(decoded.value("raw_headers", core::Json::array()), name);
}

std::vector<std::string> SmtpDelivery::header_names() const {
    std::vector<std::string> out;
    for (const auto& pair : decoded.value("headers", core::Json::array())) out.push_back(pair.at(0).get<std::string>());
    return out;
}

// ---- the peer ------------------------------------------------------------------------------

SmtpPeer::SmtpPeer(SmtpPeerOptions options) : options_(std::move(options)), dir_(std::make_unique<TempDir>()) {
    mail_dir_ = dir_->path() / "mail";
    events_file_ = dir_->path() / "events.jsonl";
    fs::create_directories(mail_dir_);

    // -u turns off Python's output buffering; with a pipe as standard output, the port line could
    // otherwise sit in a buffer while the constructor waits for it.
    std::vector<std::string> args = {"/usr/bin/python3", "-u", script_path().string(), "--mail-dir",
                                     mail_dir_.string(), "--events", events_file_.string(), "--user",
                                     options_.user, "--password", options_.password};
    // A silent peer, or one without STARTTLS, skips the openssl runs and gets no --cert argument.
    if (options_.offer_starttls && !options_.silent) {
        auto [cert, key] = TestCertificateAuthority::instance().issue_server_certificate(options_.certificate_names,
                                                                                         dir_->path());
        args.insert(args.end(), {"--cert", cert.string(), "--key", key.string()});
    }
    if (!options_.offer_auth) args.push_back("--no-auth");
    for (const auto& m : options_.auth_mechanisms) args.insert(args.end(), {"--auth-mechanism", m});
    if (options_.silent) args.push_back("--silent");
    for (const auto& r : options_.refused_recipients) args.insert(args.end(), {"--refuse", r});

    fs::path log = dir_->path() / "peer.log";
    int out[2];
    // With O_CLOEXEC both ends vanish at exec, while the copy that dup2 makes on descriptor 1 does
    // not inherit the flag and stays open as the script's output.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    auto argv = c_argv(args);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, and then no death signal would come.
        // A changed parent pid reveals that case.
        if (::getppid() != parent) ::_exit(1);
        ::dup2(out[1], 1);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) ::dup2(fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    ::close(out[1]);

    std::string line;
    // One deadline for the whole line: if it arrives in pieces, each poll gets only the time that
    // is left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{out[0], POLLIN, 0};
        int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        char buffer[256];
        ssize_t n = ready > 0 ? ::read(out[0], buffer, sizeof buffer) : 0;
        // Reached on time-out, on a read or poll error, and at end of file, which a dying child
        // causes because the parent closed its own write end. The child is reaped here since the
        // destructor does not run when a constructor throws.
        if (n <= 0) {
            ::close(out[0]);
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            throw std::runtime_error("the SMTP peer did not start: " + read_file(log));
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("unexpected first line from the SMTP peer: " + line);
    }
    // "PORT 40123\n" leaves "40123\n" after the prefix, and stoi stops at the line break, giving
    // 40123.
    port_ = std::stoi(line.substr(5));
}

SmtpPeer::~SmtpPeer() {
    // The check matters: kill with pid -1 would signal every process this user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::vector<SmtpDelivery> SmtpPeer::deliveries() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(mail_dir_)) {
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    // Directory iteration has no defined order, so the result follows the sorted file names.
    std::sort(files.begin(), files.end());
    std::vector<SmtpDelivery> out;
    for (const auto& file : files) {
        SmtpDelivery d;
        d.decoded = core::Json::parse(read_file(file));
        d.mail_from = d.decoded.value("mail_from", "");
        for (const auto& r : d.decoded.value("rcpt_tos", core::Json::array())) d.rcpt_tos.push_back(r.get<std::string>());
        // The raw message is the file with the same stem: "x.json" goes with "x.eml".
        fs::path eml = file;
        eml.replace_extension(".eml");
        d.raw = read_file(eml);
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<core::Json> SmtpPeer::events() const {
    std::vector<core::Json> out;
    std::ifstream in(events_file_);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(core::Json::parse(line));
    }
    return out;
}

std::vector<std::string> SmtpPeer::commands() const {
    std::vector<std::string> out;
    // An event without a command gives an empty string, so the indexes match those of events().
    for (const auto& e : events()) out.push_back(e.value("command", ""));
    return out;
}

bool SmtpPeer::wait_for_command(std::string_view command, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looks before checking the deadline, so even a zero `limit` gets one look at the events.
        auto seen = commands();
        if (std::find(seen.begin(), seen.end(), command) != seen.end()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vendrask::testing
