// The agent figures measured on POSIX systems: detection latency against a bare health server,
// and promotion against cp + sync.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/bundle.h"
#include "agent/health.h"
#include "agent/promotion.h"
#include "bench/agent_bench.h"
#include "os/files.h"
#include "os/process.h"

namespace norvanta::bench {
namespace {

namespace fs = std::filesystem;

// A minimal health server on a port, started on demand, for the detection figure.
class HealthServer {
  public:
    explicit HealthServer(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Each trial binds the same port again, and this server closes its connections first,
        // which leaves them in TIME_WAIT. Without address reuse the next bind could fail.
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 16) == 0;
        // Started last, when the socket is already set up, because serve() uses fd_ at once.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. The flag is set first, so that the loop ends once shutdown wakes the
    // blocked accept; the descriptor is closed only after the join, as its number could otherwise
    // be reused while the thread still holds it.
    ~HealthServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }

  private:
    void serve() {
        // There is no Content-Length: with Connection: close, the closing of the socket marks the
        // end of the body.
        const std::string answer =
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
            "{\"product\":\"norvanta-label-agent\",\"generation\":2}";
        while (!stop_) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            char buffer[512];
            std::string request;
            // The request head may arrive in pieces, so it is gathered up to its blank line.
            // Closing with unread bytes can reset the connection and lose the answer. A peer that
            // closes or fails ends the reading early.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    // Atomic because the destructor's thread writes it while serve() reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Starts the wait while nothing listens, then brings a server up 100 to 500 ms later. The varying
// delay makes the server appear at different points between two probes, so the samples show the
// spread the spacing causes. The fixed seed repeats the delays from run to run.
void detection_latency() {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> offset_ms(0, 400);
    std::vector<double> samples;
    for (int trial = 0; trial < 12; ++trial) {
        std::atomic<bool> done{false};
        clock_type::time_point returned;
        std::thread waiter([&] {
            if (agent::wait_for_agent_health()) returned = clock_type::now();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + offset_ms(random)));
        HealthServer server(agent::AGENT_PORT);
        const auto listening = clock_type::now();
        // The join makes the waiter's write to returned visible here, and keeps the server alive
        // until the wait is over.
        waiter.join();
        if (server.ok()) {
            samples.push_back(
                std::chrono::duration<double, std::milli>(returned - listening).count());
        }
    }
    row("detection: listening to wait returning, median", fmt(percentile(samples, 0.5), "ms"),
        "real 250 ms spacing, 12 trials");
    // p = 1.0 picks the largest sample: with 12 of them, 11 + 0.5 is cut to index 11.
    row("detection: listening to wait returning, max", fmt(percentile(samples, 1.0), "ms"));
}

void promotion_versus_cp(const fs::path& scratch) {
    const fs::path dir = scratch / "promotion";
    // Also removes what a run that returned early left behind.
    fs::remove_all(dir);
    const fs::path source = dir / "backend";
    const fs::path root = dir / "NorvantaAgent";
    fs::create_directories(source);
    {
        // The block closes the stream, so the whole file is written out before the first promotion
        // reads it.
        std::ofstream out(source / agent::AGENT_EXECUTABLE, std::ios::binary);
        std::string chunk(1 << 20, '\0');
        std::mt19937_64 random(7);
        for (int mb = 0; mb < 100; ++mb) {
            // Eight bytes per step fit the 1 MiB chunk exactly, so the last copy ends at its end.
            // Random content keeps a compressing file system from shrinking the work.
            for (std::size_t i = 0; i < chunk.size(); i += 8) {
                const std::uint64_t v = random();
                std::copy_n(reinterpret_cast<const char*>(&v), 8, chunk.data() + i);
            }
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    std::ofstream(source / agent::VERSION_FILE) << "{\"version\":\"1.0.0\"}";

    std::vector<double> promote;
    std::vector<double> cp;
    // The two copies alternate, so a change in disk load touches both. The root is not cleared
    // between rounds.
    for (int i = 0; i < 3; ++i) {
        auto t = clock_type::now();
        auto promoted = agent::promote_bundle(os::real_file_system(), source, root);
        promote.push_back(ms_since(t));
        if (!promoted) {
            row("promotion of a 100 MB agent", "n/a", promoted.error());
            return;
        }
        const fs::path copy = dir / "cp-copy";
        // Lets cp create a new file each round rather than overwrite the last one.
        fs::remove(copy);
        os::LaunchOptions options;
        options.program = "/bin/sh";
        // The shell takes the two paths as $0 and $1, so spaces or quotes in them reach cp
        // unchanged. The sync makes the figure include reaching the disk, as the promotion's does,
        // and && passes on either command's failure.
        options.args = {"-c", "cp \"$0\" \"$1\" && sync \"$1\"",
                        (source / agent::AGENT_EXECUTABLE).string(), copy.string()};
        t = clock_type::now();
        auto code = os::run_and_wait(options);
        cp.push_back(ms_since(t));
        // No code means the shell could not be run; a nonzero one means cp or sync failed.
        if (!code || *code != 0) {
            row("cp of the same file", "n/a", "cp or sync failed");
            return;
        }
    }
    const double p = percentile(promote, 0.5);
    const double c = percentile(cp, 0.5);
    row("promotion of a 100 MB agent, median of 3", fmt(p, "ms"), "copy + fsync + renames");
    row("cp + sync of the same file, median of 3", fmt(c, "ms"), "same disk");
    row("promotion / cp ratio", fmt(c > 0 ? p / c : 0, "x"));
    fs::remove_all(dir);
}

}  // namespace

void platform_figures(const fs::path& scratch) {
    detection_latency();
    promotion_versus_cp(scratch);
}

}  // namespace norvanta::bench
