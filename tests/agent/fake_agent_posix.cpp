// A stand-in agent for the supervision tests. It is installed into test bundles under the agent's
// name; the member "fake" of its bundle's version.json (which the shell ignores) says how it
// behaves:
//
//   "mode":     "answer"        serve a passing health answer (the default)
//               "late"          the same, but only after "delay_ms"
//               "never"         never listen
//               "silent"        accept connections and never answer
//               "wrong-product" answer with another product name
//               "exit"          exit at once with "exit_code" (default 3)
//               "exit-late"     the same after "delay_ms"
//               "helper"        start a helper process that serves the health answer (and so
//                               holds the port), then idle; as an agent that starts helpers does
//   "record":   a file to write the process id, working directory and environment to, first
//   "helper_record": where the helper writes the same about itself
//
// It dies with its parent and after two minutes at most, so no test leaves it behind. The helper
// does not die with the agent (as a real agent's would not); it too ends after two minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

void record(const std::string& file) {
    std::ostringstream text;
    text << "pid=" << ::getpid() << "\n";
    text << "cwd=" << std::filesystem::current_path().string() << "\n";
    for (char** entry = environ; *entry != nullptr; ++entry) text << "env:" << *entry << "\n";
    // Written aside and renamed, so that a reader never sees half a record.
    const std::string temp = file + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        out << text.str();
    }
    std::filesystem::rename(temp, file);
}

[[noreturn]] void idle() {
    while (true) ::pause();
}

std::string answer_for(const std::string& product) {
    const std::string body =
        nlohmann::json{{"product", product}, {"generation", 2}, {"status", "ok"}}.dump();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

[[noreturn]] void serve(bool silent, const std::string& answer) {
    const char* port_text = std::getenv("NORVANTA_FRONTEND_PORT");
    const int port = port_text ? std::atoi(port_text) : 0;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        std::perror("fake agent: listen");
        std::exit(4);
    }
    while (true) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (silent) continue;  // the descriptor stays open, the client hears nothing
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
}

}  // namespace

int main() {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 5;  // the parent died before the line above
    ::alarm(120);

    nlohmann::json fake = nlohmann::json::object();
    std::ifstream in("version.json");
    auto document = nlohmann::json::parse(in, nullptr, false);
    if (!document.is_discarded() && document.is_object() && document.contains("fake")) {
        fake = document["fake"];
    }
    if (fake.contains("record")) record(fake["record"].get<std::string>());

    const std::string mode = fake.value("mode", "answer");
    if (mode == "helper") {
        const pid_t helper = ::fork();
        if (helper == 0) {
            ::alarm(120);  // not inherited across fork
            if (fake.contains("helper_record")) record(fake["helper_record"].get<std::string>());
            serve(false, answer_for("norvanta-label-agent"));
        }
        idle();
    }
    if (mode == "exit") return fake.value("exit_code", 3);
    if (mode == "exit-late") {
        std::this_thread::sleep_for(std::chrono::milliseconds(fake.value("delay_ms", 1000)));
        return fake.value("exit_code", 3);
    }
    if (mode == "never") idle();
    if (mode == "silent") serve(true, "");
    if (mode == "late") {
        std::this_thread::sleep_for(std::chrono::milliseconds(fake.value("delay_ms", 1000)));
    }
    serve(false,
          answer_for(mode == "wrong-product" ? "norvanta-label-agent-x" : "norvanta-label-agent"));
}
