// A peer that never answers: a loopback TCP listener whose connections are established
// (by the kernel, from the listen backlog) and then left without a single byte, as a
// hung mail or HTTP server would leave them. Clients see a connected socket that stays
// silent until their own time-out.
//
//     vendrask::testing::SilentServer silent;
//     env.set("SMTP_HOST", "127.0.0.1");
//     env.set("SMTP_PORT", std::to_string(silent.port()));
#pragma once

#include <cstdint>

namespace vendrask::testing {

class SilentServer {
public:
    SilentServer();   // listens on 127.0.0.1, port chosen by the system
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace vendrask::testing
