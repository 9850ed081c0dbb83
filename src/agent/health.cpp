#include "agent/health.h"

#include <algorithm>
#include <array>
#include <string>
#include <thread>

#include "agent/json_text.h"
#include "agent/utf8.h"
#include "os/socket_owner.h"
#include "os/tcp.h"

namespace norvanta::agent {
namespace {

constexpr std::string_view HEALTH_REQUEST =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
static_assert(HEALTH_REQUEST.size() == 60);

constexpr std::string_view PRODUCT = "norvanta-label-agent";
constexpr std::uint64_t GENERATION = 2;

}  // namespace

bool judge_health_answer(std::string_view response) {
    if (!utf8::is_valid(response)) return false;
    // Status line and headers are not judged; without a blank line the whole answer is the body.
    std::string_view body = response;
    if (auto end = response.find("\r\n\r\n"); end != std::string_view::npos) {
        body = response.substr(end + 4);
    }
    auto document = parse_one_json_value(body);
    if (!document || !document->is_object()) return false;
    auto product = document->find("product");
    if (product == document->end() || !product->is_string() ||
        product->get_ref<const std::string&>() != PRODUCT) {
        return false;
    }
    // An integer as written: 2.0 or 2e0 parse as floating point and do not count, nor does -2.
    auto generation = document->find("generation");
    if (generation == document->end() || !generation->is_number_unsigned()) return false;
    return generation->get<std::uint64_t>() == GENERATION;
}

ProbeVerdict probe_agent(const ProbeOptions& options) {
    using clock = std::chrono::steady_clock;
    auto connection = os::tcp_connect("127.0.0.1", options.port, options.connect_timeout);
    if (!connection) return ProbeVerdict::Unhealthy;
    // Only a positive answer passes: whoever holds the server end of this very connection must
    // be this user, or the request never leaves. The connection closes unused.
    const auto local_port = connection->local_port();
    if (!local_port || !os::verify_loopback_server_owner(options.port, *local_port)) {
        if (options.other_user_seen) options.other_user_seen->store(true);
        return ProbeVerdict::OtherUser;
    }
    const auto request = std::as_bytes(std::span(HEALTH_REQUEST.data(), HEALTH_REQUEST.size()));
    if (!connection->send_all(request)) return ProbeVerdict::Unhealthy;

    const auto deadline = clock::now() + options.answer_deadline;
    std::string response;
    std::array<std::byte, 4096> buffer;
    while (true) {
        // Each receive waits for what is left of the deadline, and never longer than the
        // receive timeout: a byte that arrives does not buy the peer more time.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return ProbeVerdict::Unhealthy;
        auto received = connection->receive(buffer, std::min(left, options.receive_timeout));
        if (!received) return ProbeVerdict::Unhealthy;
        if (*received == 0) break;
        // The real answer is a small object; anything this large is not it.
        if (response.size() + *received > HEALTH_ANSWER_CAP) return ProbeVerdict::Unhealthy;
        response.append(reinterpret_cast<const char*>(buffer.data()), *received);
    }
    return judge_health_answer(response) ? ProbeVerdict::Healthy : ProbeVerdict::Unhealthy;
}

bool probe_agent_health(const ProbeOptions& options) {
    return probe_agent(options) == ProbeVerdict::Healthy;
}

Result<AgentAnswer> read_agent_answer(std::string_view path, std::size_t cap,
                                      const ProbeOptions& options) {
    using clock = std::chrono::steady_clock;
    auto connection = os::tcp_connect("127.0.0.1", options.port, options.connect_timeout);
    if (!connection) return std::unexpected("no connection: " + connection.error());
    // As for the probe: nothing is sent to a server end that is not provably this user's.
    const auto local_port = connection->local_port();
    if (!local_port) return std::unexpected("no connection: " + local_port.error());
    if (auto ours = os::verify_loopback_server_owner(options.port, *local_port); !ours) {
        return std::unexpected("not asked: " + ours.error());
    }
    const std::string request =
        "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (auto sent = connection->send_all(std::as_bytes(std::span(request.data(), request.size())));
        !sent) {
        return std::unexpected("the request could not be sent: " + sent.error());
    }
    const auto deadline = clock::now() + options.answer_deadline;
    AgentAnswer answer;
    std::array<std::byte, 4096> buffer;
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return std::unexpected(std::string("no complete answer in time"));
        auto received = connection->receive(buffer, std::min(left, options.receive_timeout));
        if (!received) return std::unexpected("the answer could not be read: " + received.error());
        if (*received == 0) break;
        const std::size_t room = cap - answer.text.size();
        answer.text.append(reinterpret_cast<const char*>(buffer.data()), std::min(room, *received));
        if (*received > room) {
            // Enough for the report; what follows is not waited for.
            answer.cut = true;
            break;
        }
    }
    return answer;
}

bool wait_for_agent_health(const WaitOptions& options) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    while (true) {
        // Checked only before a probe: one that starts just inside the deadline still counts.
        if (clock::now() - start >= options.deadline || wait_cancelled(options)) return false;
        const auto verdict = probe_agent(options.probe);
        if (verdict == ProbeVerdict::Healthy) return true;
        if (verdict == ProbeVerdict::OtherUser) return false;
        std::this_thread::sleep_for(options.spacing);
    }
}

}  // namespace norvanta::agent
