// A minimal blocking TCP client for loopback exchanges.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "os/error.h"

namespace norvanta::os {

class TcpConnection {
  public:
    TcpConnection() = default;
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection();  // closes

    // Bounds every later receive; a failure leaves receives unbounded.
    [[nodiscard]] Status set_receive_timeout(std::chrono::milliseconds timeout);
    // Sends every byte, continuing after partial sends and interrupted calls.
    [[nodiscard]] Status send_all(std::span<const std::byte> data);
    // Receives up to buffer.size() bytes; 0 means the peer closed. A timeout is an error.
    [[nodiscard]] Result<std::size_t> receive(std::span<std::byte> buffer);
    // As above, but waits at most `timeout` for the first byte, whatever the socket's own
    // receive timeout; running out of time is an error.
    [[nodiscard]] Result<std::size_t> receive(std::span<std::byte> buffer,
                                              std::chrono::milliseconds timeout);

    // The local port of this connection, as the system chose it at connect.
    [[nodiscard]] Result<std::uint16_t> local_port() const;

  private:
    friend Result<TcpConnection> tcp_connect(const std::string&, std::uint16_t,
                                             std::chrono::milliseconds);
    explicit TcpConnection(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Connects to an IPv4 address within `connect_timeout`.
[[nodiscard]] Result<TcpConnection> tcp_connect(const std::string& ipv4, std::uint16_t port,
                                                std::chrono::milliseconds connect_timeout);

}  // namespace norvanta::os
