// A TCP server on 127.0.0.1 that plays one scripted answer to every connection, for testing
// clients against real sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvanta::test {

struct ServerScript {
    // Bytes sent once the request has arrived (or at once when read_request is false).
    std::string answer;
    bool read_request = true;
    // Send nothing and hold the connection open.
    bool silent = false;
    // Keep the connection open after the answer until the server stops.
    bool keep_open = false;
    // Pause before answering.
    std::chrono::milliseconds delay{0};
    // When set, the answer goes out one byte at a time with this pause before each byte, until
    // it is all sent, the client goes away or the server stops.
    std::chrono::milliseconds trickle{0};
};

class LoopbackServer {
  public:
    // Listens on 127.0.0.1:`port`; 0 picks a free port. Throws when it cannot listen.
    explicit LoopbackServer(ServerScript script, std::uint16_t port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Connections accepted so far.
    [[nodiscard]] int connections() const { return connections_.load(); }
    // Answer bytes sent so far, over all connections.
    [[nodiscard]] std::size_t bytes_sent() const { return bytes_sent_.load(); }
    // The requests received so far, each as read up to its blank line.
    [[nodiscard]] std::vector<std::string> requests() const;

    // An HTTP answer with `body`, a status line and Content-Length.
    [[nodiscard]] static std::string http_answer(const std::string& body, int status = 200);

  private:
    void serve();
    void handle(int fd);

    ServerScript script_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<std::size_t> bytes_sent_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace norvanta::test
