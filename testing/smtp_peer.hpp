// A real SMTP submission server on loopback for tests.
//
//     vendrask::testing::SmtpPeer peer({.user = "bot@example.com", .password = "pw"});
//     // point the client at peer.host():peer.port() and trust peer.ca_file()
//     ...
//     auto mail = peer.deliveries();            // what the server accepted, decoded
//     EXPECT_EQ(mail.at(0).header("Subject"), "Olá");
//
// The peer is testing/smtp_peer.py (aiosmtpd) run with /usr/bin/python3 on 127.0.0.1,
// port chosen by the OS. It offers STARTTLS with a certificate issued by a throw-away
// certificate authority (made with the openssl CLI once per test process) and, after
// STARTTLS only, AUTH LOGIN/PLAIN for one user. Options switch off STARTTLS or AUTH,
// refuse recipients, issue the certificate for other names, or make a server that
// accepts connections and never answers. Each delivered message is kept as received
// and decoded by Python's e-mail parser, an independent reader for the client's MIME.
//
// The process is stopped (SIGTERM, then waited for) when the object is destroyed, and
// dies with the test process. The script is found in the source tree's testing/ folder,
// whose absolute path is compiled in, so tests run from any working directory.
#pragma once

#include "core/json.hpp"
#include "testing/guards.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::testing {

// A certificate authority for one test process: key and self-signed certificate in a
// private temporary directory, removed at exit. Generated on first use.
class TestCertificateAuthority {
public:
    static const TestCertificateAuthority& instance();

    const std::filesystem::path& certificate() const { return cert_; }

    // Issues a server certificate for `names` (DNS names or IP addresses, all put in the
    // subjectAltName; the first is the common name). Writes server.pem and server.key
    // into `dir` and returns {certificate, key}.
    std::pair<std::filesystem::path, std::filesystem::path> issue_server_certificate(
        const std::vector<std::string>& names, const std::filesystem::path& dir) const;

private:
    TestCertificateAuthority();
    std::filesystem::path dir_;
    std::filesystem::path cert_;
    std::filesystem::path key_;
};

struct SmtpPeerOptions {
    std::string user = "mailer@example.com";
    std::string password = "peer-password";
    bool offer_starttls = true;                // false: no STARTTLS in EHLO, plain only
    bool offer_auth = true;                    // false: no AUTH at all, mail accepted without it
    std::vector<std::string> auth_mechanisms;  // offered mechanisms ("LOGIN", "PLAIN"); empty: both
    std::vector<std::string> refused_recipients;   // answered with 550 (case ignored)
    bool silent = false;                       // accept connections, never greet
    std::vector<std::string> certificate_names = {"localhost", "127.0.0.1"};
};

// One message the peer accepted.
struct SmtpDelivery {
    std::string mail_from;                 // envelope sender
    std::vector<std::string> rcpt_tos;     // envelope recipients
    std::string raw;                       // the message bytes as received
    // Decoded by Python's e-mail parser:
    //   {"content_type", "headers": [[name, decoded value]...], "raw_headers": [[name, raw value]...],
    //    "parts": [{"content_type", "charset", "transfer_encoding", "text"}...], "defects": [...]}
    core::Json decoded;

    // Decoded value of the first header with this name (case ignored), if any.
    std::optional<std::string> header(std::string_view name) const;
    // Raw (still encoded) value of that header.
    std::optional<std::string> raw_header(std::string_view name) const;
    // Header names in message order.
    std::vector<std::string> header_names() const;
};

class SmtpPeer {
public:
    explicit SmtpPeer(SmtpPeerOptions options = {});
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;
    ~SmtpPeer();

    const std::string& host() const { return host_; }   // "127.0.0.1"
    int port() const { return port_; }
    const SmtpPeerOptions& options() const { return options_; }
    // Certificate of the authority that issued the peer's certificate.
    const std::filesystem::path& ca_file() const { return TestCertificateAuthority::instance().certificate(); }

    // Messages accepted so far, in order.
    std::vector<SmtpDelivery> deliveries() const;
    // Commands seen so far, one object each: {"command": "EHLO", "tls": ..., "offers": [...]},
    // {"command": "AUTH", "mechanism", "success"}, {"command": "MAIL", "authenticated", "tls"},
    // {"command": "RCPT", "accepted"}, {"command": "DATA", "file"}, {"command": "QUIT"}.
    std::vector<core::Json> events() const;
    // The command names of events(), in order.
    std::vector<std::string> commands() const;
    // Waits until a command of this name has been seen, at most `limit`; returns whether it
    // was. Each command is recorded before the peer replies to it, so a client that read
    // the reply needs no wait; this serves clients that do not wait for a reply.
    bool wait_for_command(std::string_view command,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

private:
    SmtpPeerOptions options_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    int pid_ = -1;
    std::unique_ptr<TempDir> dir_;
    std::filesystem::path mail_dir_;
    std::filesystem::path events_file_;
};

}  // namespace vendrask::testing
