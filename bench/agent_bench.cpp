// Prints the agent supervision figures as a table. Never fails on a slow figure.
//
// usage: norvanta_bench_agent <agent executable> <scratch dir on the disk to measure>
// The agent serves the real port, so run this in a network namespace of its own (or, for the
// Windows program, in a Wine prefix of its own while nothing else holds the port).
#include "bench/agent_bench.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/bundle.h"
#include "agent/health.h"
#include "agent/process.h"
#include "agent/relay.h"
#include "os/process.h"
#include "os/socket_owner.h"

namespace norvanta::bench {

// Fractional milliseconds on a steady clock; callers that report microseconds multiply by 1000.
double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Nearest-rank percentile for p from 0 to 1, with no interpolation. It sorts its own copy, so the
// caller's order stays, and gives 0 for no samples. With 500 values and p = 0.99 the position is
// 0.99 * 499 + 0.5 = 494.51, so index 494; with 12 values and p = 0.5 it is 6, the upper of the
// two middle ones.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The widths must match the header that main prints, or the columns stop lining up. Longer text is
// not cut; it pushes the rest of its line to the right.
void row(const char* what, const std::string& figure, const std::string& note) {
    std::printf("| %-48s | %18s | %-34s |\n", what, figure.c_str(), note.c_str());
}

// snprintf cuts at the buffer size, so an overlong result is shortened rather than written past
// the end.
std::string fmt(double value, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s", value, unit);
    return text;
}

}  // namespace norvanta::bench

namespace {

namespace fs = std::filesystem;
using namespace norvanta;
using namespace norvanta::bench;

// The status read as the page makes it through the shell's relay (its thread, its kept-alive
// connection, the owner check of each request), beside the same read made directly on one
// kept-alive connection; then the page's whole poll of the jobs view (the status and the list
// at once) through the relay.
void relay_round_trips() {
    CURL* direct = curl_easy_init();
    std::string sink;
    curl_easy_setopt(direct, CURLOPT_URL, "http://127.0.0.1:49210/status");
    // An empty proxy text makes libcurl ignore proxy environment variables too, so the direct
    // figure stays a loopback figure.
    curl_easy_setopt(direct, CURLOPT_PROXY, "");
    // curl_easy_setopt is variadic, so the plus is needed to turn the lambda into a plain function
    // pointer. Returning the full byte count tells curl the body was consumed; any other value
    // would fail the transfer.
    curl_easy_setopt(
        direct, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    std::vector<double> plain;
    // The first 20 reads are warm-up, which keeps the connection's set-up out of the samples. At
    // most 500 remain, as failed reads are dropped.
    for (int i = 0; i < 520; ++i) {
        auto t = clock_type::now();
        if (curl_easy_perform(direct) == CURLE_OK && i >= 20) plain.push_back(ms_since(t) * 1000);
    }
    curl_easy_cleanup(direct);

    agent::RelaySettings settings;
    settings.origin = "norvanta://localhost";
    settings.owner_check = os::verify_loopback_server_owner;
    auto relay = agent::Relay::start(std::move(settings));
    // Without a relay there is nothing to compare, so one n/a row stands for the whole group and
    // the bench goes on.
    if (!relay) {
        row("status round trip through the relay", "n/a", relay.error());
        return;
    }
    // Sends all the requests before waiting for the first answer, so they overlap as the page's
    // do. Each callback shares ownership of its promise and fulfils it with the HTTP status; get()
    // blocks until that has happened.
    auto exchange = [&](std::vector<agent::RelayRequest> requests) {
        std::vector<std::future<int>> answers;
        std::vector<std::shared_ptr<std::promise<int>>> promises;
        for (auto& request : requests) {
            auto promise = std::make_shared<std::promise<int>>();
            answers.push_back(promise->get_future());
            (*relay)->forward(
                {.request = std::move(request),
                 .done = [promise](agent::RelayAnswer a) { promise->set_value(a.status); },
                 .cancelled = [] { return false; }});
        }
        bool ok = true;
        // get() stands left of && so that each answer is awaited even after a failed one. The
        // other way round, a late answer would run on into the next round's timing.
        for (auto& answer : answers) ok = answer.get() == 200 && ok;
        return ok;
    };
    const agent::RelayRequest status{"GET", "/status", "application/json", "", ""};
    const agent::RelayRequest jobs{"GET", "/jobs?page=1&pageSize=20", "application/json", "", ""};
    std::vector<double> relayed;
    std::vector<double> polls;
    for (int i = 0; i < 520; ++i) {
        auto t = clock_type::now();
        // exchange runs first and ms_since last, so the time covers the full round; a round with
        // an answer other than 200 gives no sample.
        if (exchange({status}) && i >= 20) relayed.push_back(ms_since(t) * 1000);
    }
    // Fewer rounds here: 220 less the same 20 of warm-up leaves at most 200 samples.
    for (int i = 0; i < 220; ++i) {
        auto t = clock_type::now();
        if (exchange({status, jobs}) && i >= 20) polls.push_back(ms_since(t) * 1000);
    }
    const double direct_median = percentile(plain, 0.5);
    const double relay_median = percentile(relayed, 0.5);
    row("status round trip direct, median / p99",
        fmt(direct_median, "us") + " / " + fmt(percentile(plain, 0.99), "us"),
        std::to_string(plain.size()) + " reads, one client handle");
    row("status round trip through the relay, med / p99",
        fmt(relay_median, "us") + " / " + fmt(percentile(relayed, 0.99), "us"),
        std::to_string(relayed.size()) + " reads, owner check each");
    // The guard prints 0.00 x when no direct read succeeded, instead of dividing by zero. Medians
    // of 130 us and 100 us would print 1.30 x, just at the goal.
    row("relay / direct, median", fmt(direct_median > 0 ? relay_median / direct_median : 0, "x"),
        "goal <= 1.3 x");
    row("jobs poll through the relay (status + list)", fmt(percentile(polls, 0.5), "us"),
        "median; p99 " + fmt(percentile(polls, 0.99), "us"));
}

void probe_round_trip(const fs::path& agent_program, const fs::path& scratch) {
    const fs::path root = scratch / "NorvantaAgent";
    const fs::path current = root / "current";
    // Clears what an earlier run left; copy_file without an overwrite option fails if its target
    // exists.
    fs::remove_all(root);
    fs::create_directories(current);
    fs::copy_file(agent_program, current / agent::AGENT_EXECUTABLE);
    // Beside the reference agent's own version.json, if it has one; the shell ignores the rest.
    const fs::path version = agent_program.parent_path() / agent::VERSION_FILE;
    if (fs::exists(version)) {
        fs::copy_file(version, current / agent::VERSION_FILE);
    } else {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the agent is started.
        std::ofstream(current / agent::VERSION_FILE) << "{\"version\":\"0.0.0\"}";
    }
    auto process = agent::spawn_agent(current / agent::AGENT_EXECUTABLE);
    if (!process) {
        row("health probe round trip", "n/a", process.error());
        return;
    }
    // Taken once spawn_agent has returned, so the figure covers the wait for health and not the
    // launch call itself.
    const auto started = clock_type::now();
    const bool up =
        agent::wait_for_agent_health(agent::WaitOptions{.probe = {},
                                                        .deadline = std::chrono::seconds(30),
                                                        .spacing = std::chrono::milliseconds(5)});
    const double startup = ms_since(started);
    if (!up) {
        row("health probe round trip", "n/a", "agent did not answer");
    } else {
        std::vector<double> samples;
        for (int i = 0; i < 500; ++i) {
            auto t = clock_type::now();
            // Failed probes are left out, so the count in the note can be below 500.
            if (agent::probe_agent_health()) samples.push_back(ms_since(t) * 1000.0);
        }
        row("agent start to first healthy probe", fmt(startup, "ms"), "5 ms spacing");
        row("health probe round trip, median", fmt(percentile(samples, 0.5), "us"),
            std::to_string(samples.size()) + " probes");
        row("health probe round trip, p99", fmt(percentile(samples, 0.99), "us"));
        // Must run before the kill below, since both the direct and the relayed reads need the
        // live agent.
        relay_round_trips();
    }
    (void)process->kill();
    (void)process->wait();
    // Comes after the wait, when the agent's executable is no longer running from this folder.
    fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <agent executable> <scratch dir>\n", argv[0]);
        return 0;
    }
    const fs::path agent_program = argv[1];
    const fs::path scratch = argv[2];
    fs::create_directories(scratch);
    std::printf("Agent supervision (agent: %s)\n\n", agent_program.string().c_str());
    std::printf("| %-48s | %18s | %-34s |\n", "measure", "figure", "note");
    // Each rule is two longer than its column's width, 48 + 2 = 50 for the first, to cover the
    // spaces around the cell.
    std::printf("|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(20, '-').c_str(),
                std::string(36, '-').c_str());
    // Goes first and ends its agent before returning: the POSIX figures open their own server on
    // the agent's port.
    probe_round_trip(agent_program, scratch);
    platform_figures(scratch);
    return 0;
}
