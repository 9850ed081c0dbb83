// Another account's program on the agent port: a listener running as uid 65534 (nobody), started
// by this test as root in a network namespace of its own. Whether it answers the health probe
// or holds the port silently, the start sequence must refuse it before touching any bundle.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/process.h"
#include "agent/start.h"
#include "fake_bundle.h"
#include "support/temp_dir.h"

namespace norvanta::agent {
namespace {

namespace fs = std::filesystem;
using test::FakeAgent;
using test::TempDir;

constexpr uid_t NOBODY = 65534;
constexpr std::string_view HEALTHY =
    "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
    R"({"product":"norvanta-label-agent","generation":2})";

enum class Holding {
    Answers,  // answers every connection as a healthy agent would
    Silent,   // holds the port and never accepts
    // Closes its listening socket while it answers the first connection and listens again half
    // a second later, so that the listener table shows nobody while that answer is read.
    Dodges,
};

// Runs a listener on 127.0.0.1:AGENT_PORT in a child process that has given up root for
// `uid`. Every request it receives is written to a pipe that requests() reads.
class ForeignListener {
  public:
    ForeignListener(uid_t uid, Holding holding) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(requests_) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(requests_[0]);
            serve(uid, holding, ready[1], requests_[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(requests_[1]);
        char byte = 0;
        const bool listening = ::read(ready[0], &byte, 1) == 1 && byte == 'L';
        ::close(ready[0]);
        if (!listening) {
            stop();
            throw std::runtime_error("the foreign listener did not start");
        }
    }
    ~ForeignListener() {
        stop();
        ::close(requests_[0]);
    }

    // Everything the listener received, once it has been stopped.
    std::string requests() {
        stop();
        std::string all;
        char chunk[4096];
        ssize_t n = 0;
        while ((n = ::read(requests_[0], chunk, sizeof chunk)) > 0) all.append(chunk, n);
        return all;
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

  private:
    static int listen_on_agent_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(AGENT_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 16) != 0) {
            ::_exit(3);
        }
        return fd;
    }

    [[noreturn]] static void serve(uid_t uid, Holding holding, int ready, int requests) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        int fd = listen_on_agent_port();
        (void)::write(ready, "L", 1);
        ::close(ready);
        bool dodge = holding == Holding::Dodges;
        // A silent holder never accepts: connections wait in the backlog and get no answer.
        while (holding != Holding::Silent) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client < 0) continue;
            if (dodge) ::close(fd);
            char request[4096];
            const ssize_t got = ::recv(client, request, sizeof request, 0);
            if (got > 0) (void)::write(requests, request, static_cast<std::size_t>(got));
            (void)::send(client, HEALTHY.data(), HEALTHY.size(), MSG_NOSIGNAL);
            ::close(client);
            if (dodge) {
                ::usleep(500'000);
                fd = listen_on_agent_port();
                dodge = false;
            }
        }
        while (true) ::pause();
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    pid_t pid_ = 0;
    int requests_[2] = {-1, -1};
};

TEST(StartSequence, ListenerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a listener as another user";
    struct Row {
        const char* name;
        Holding holding;
        bool installed;  // an older bundle already installed, so a start would promote
    };
    const Row rows[] = {
        {"answers like an agent, first run", Holding::Answers, false},
        {"answers like an agent, newer source", Holding::Answers, true},
        {"holds the port silently, newer source", Holding::Silent, true},
        {"closes its listener while it answers, first run", Holding::Dodges, false},
        {"closes its listener while it answers, newer source", Holding::Dodges, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path source = dir / "resources" / "backend";
        const fs::path root = dir / "data" / "NorvantaAgent";
        const fs::path launched = dir / "record-launched";
        test::make_fake_bundle(source, "1.3.0", FakeAgent{.record = launched});
        if (row.installed) {
            test::make_fake_bundle(root / "current", "1.2.0", FakeAgent{.record = launched});
        }
        ForeignListener listener(NOBODY, row.holding);

        WaitOptions wait;
        wait.deadline = std::chrono::milliseconds(2000);
        wait.spacing = std::chrono::milliseconds(100);
        auto outcome = ensure_agent_running(os::FixedPaths{dir / "data", dir / "resources"},
                                            os::real_file_system(), wait);
        ASSERT_FALSE(outcome) << "another user's program was taken as the agent";
        EXPECT_EQ(outcome.error(), kPortHeldByOtherUser);
        EXPECT_FALSE(fs::exists(launched)) << "no agent launched";
        // Each connection is checked before a byte goes out on it: the program gets nothing,
        // not even the probe.
        EXPECT_EQ(listener.requests(), "");
        if (row.installed) {
            EXPECT_EQ(read_bundle_version(root / "current" / VERSION_FILE), "1.2.0")
                << "nothing promoted";
            EXPECT_FALSE(fs::exists(root / "previous")) << "nothing rolled back";
            EXPECT_FALSE(fs::exists(root / UPDATER_EXECUTABLE)) << "nothing copied";
        } else {
            EXPECT_FALSE(fs::exists(root)) << "nothing on disk touched";
        }
    }
}

}  // namespace
}  // namespace norvanta::agent
