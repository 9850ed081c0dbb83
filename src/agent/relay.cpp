// The forwarder itself: one thread driving libcurl's multi interface. libcurl keeps the
// connections alive and bounds them; every new or reused connection is checked for its server
// end's owner before a request byte goes out on it.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "agent/relay.h"
#include "agent/start.h"

namespace norvanta::agent {

namespace {

// One request in flight with all that libcurl points into. The callbacks and CURLOPT_PRIVATE hold
// its raw address, so it lives on the heap and must not move; it must also be taken off the multi
// handle before it is destroyed.
struct Exchange {
    RelayJob job;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string body;
    bool too_large = false;
    // Set only by on_connected. The text goes to the log, while the page gets a fixed message.
    std::optional<std::string> owner_refusal;
    const OwnerCheck* owner_check = nullptr;
    std::uint16_t port = 0;

    ~Exchange() {
        if (easy) curl_easy_cleanup(easy);
        // The easy handle refers to this list without copying it, so the list is freed second.
        if (headers) curl_slist_free_all(headers);
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    // Tested before appending, so the body never grows past the limit; an answer of exactly that
    // size still passes.
    if (exchange->body.size() + bytes > RELAY_ANSWER_LIMIT) {
        exchange->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    exchange->body.append(data, bytes);
    return bytes;
}

// Runs after connect (or on a kept connection) and before the request is sent.
int on_connected(void* user, char*, char*, int remote_port, int local_port) {
    auto* exchange = static_cast<Exchange*>(user);
    // The range check keeps the casts to 16 bits below from turning a bad port into a valid one.
    if (remote_port != exchange->port || local_port <= 0 || local_port > 0xFFFF) {
        exchange->owner_refusal = "the connection is not the one asked for";
        return CURL_PREREQFUNC_ABORT;
    }
    // Both ports together name this one connection, so the check is about its actual server end
    // and not just about some listener on the port.
    auto verified = (*exchange->owner_check)(static_cast<std::uint16_t>(remote_port),
                                             static_cast<std::uint16_t>(local_port));
    if (!verified) {
        exchange->owner_refusal = verified.error();
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// A nonzero return makes libcurl abort the transfer; finish then sees the same cancellation and
// reports nothing.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* exchange = static_cast<Exchange*>(user);
    return exchange->job.cancelled && exchange->job.cancelled() ? 1 : 0;
}

std::optional<std::string> header_of(CURL* easy, const char* name) {
    curl_header* header = nullptr;
    // Takes the first header of that name from the last response, leaving out trailers and 1xx
    // headers. The value is copied because libcurl owns the storage and may reuse it.
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
        return std::nullopt;
    }
    return std::string(header->value);
}

}  // namespace

// State shared by the callers and the worker thread. Callers only queue jobs, set stopping and
// wake the multi handle; apart from that wakeup, the worker alone uses the handle once it runs.
struct Relay::Impl {
    RelaySettings settings;
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::deque<RelayJob> queued;  // guarded by mutex
    bool stopping = false;        // guarded by mutex
    std::thread worker;
    std::list<std::unique_ptr<Exchange>> running;  // worker thread only

    ~Impl() {
        // ~Relay has joined the worker by now, and run() has detached and freed its exchanges
        // before returning.
        if (multi) curl_multi_cleanup(multi);
    }

    void log(std::string_view line) const {
        if (settings.log) settings.log(line);
    }

    // Takes the job over and sets up its easy handle without starting it. Returns null when
    // libcurl gives no handle, and the job is then gone with its callback.
    std::unique_ptr<Exchange> prepare(RelayJob job) {
        auto exchange = std::make_unique<Exchange>();
        exchange->job = std::move(job);
        // Points into settings, which outlives the exchanges and is not changed after start.
        exchange->owner_check = &settings.owner_check;
        exchange->port = settings.port;
        const RelayRequest& request = exchange->job.request;
        CURL* easy = curl_easy_init();
        if (easy == nullptr) return nullptr;
        exchange->easy = easy;
        exchange->url = "http://127.0.0.1:" + std::to_string(settings.port) + request.target;
        curl_easy_setopt(easy, CURLOPT_URL, exchange->url.c_str());
        // The target goes out as the page's engine gave it.
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        // A redirect is not followed: a 302 reaches answer_of as an ordinary status.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(settings.connect_limit.count()));
        // Covers the whole transfer, connecting included, and depends on the method.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(settings.exchange_limit(request.method).count()));
        if (request.method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            // The size is given explicitly because the body may contain NUL bytes.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            // libcurl does not copy these bytes; they stay valid because request refers to the job
            // inside the exchange.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        } else {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        // Exactly the page's Accept and Content-Type, and the page's origin; libcurl's own
        // defaults for them, and its Expect, go.
        const std::string lines[] = {
            request.accept.empty() ? "Accept:" : "Accept: " + request.accept,
            request.content_type.empty() ? "Content-Type:"
                                         : "Content-Type: " + request.content_type,
            "Origin: " + settings.origin,
            "Expect:",
        };
        for (const auto& line : lines) {
            // The append copies the text, so the local lines may go; the list itself must last as
            // long as the transfer.
            exchange->headers = curl_slist_append(exchange->headers, line.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, exchange->headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange.get());
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, exchange.get());
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, exchange.get());
        // Without this libcurl never calls on_progress, and a cancellation would not abort the
        // transfer from inside.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        // Lets run() find the exchange again from a finished easy handle.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, exchange.get());
        return exchange;
    }

    // Turns a finished transfer into the page's answer. The order matters: a refusal by
    // on_connected and an oversized body also end with a libcurl error code, so they are tested
    // before the general failure.
    RelayAnswer answer_of(Exchange& exchange, CURLcode code) {
        if (exchange.owner_refusal) {
            log("Relay refused a connection to the agent port: " + *exchange.owner_refusal);
            return relay_failure(RELAY_OTHER_USER, std::string(kPortHeldByOtherUser));
        }
        // A timeout counts as unreachable only if no connection was made; after that it is an
        // unfinished answer.
        if (code == CURLE_COULDNT_CONNECT ||
            (code == CURLE_OPERATION_TIMEDOUT && !connected(exchange))) {
            return relay_failure(RELAY_UNREACHABLE, "The local agent could not be reached");
        }
        if (exchange.too_large) {
            return relay_failure(RELAY_BAD_ANSWER, "The agent's answer was larger than 16 MiB");
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            return relay_failure(RELAY_BAD_ANSWER, "The agent did not finish its answer in time");
        }
        if (code != CURLE_OK) {
            log(std::string("Relay: the agent's answer could not be read: ") +
                curl_easy_strerror(code));
            return relay_failure(RELAY_BAD_ANSWER, "The agent's answer could not be read");
        }
        // Any HTTP status is a success for libcurl, so a 404 or 500 from the agent is passed on
        // with its body.
        long status = 0;
        curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
        return relayed_answer(static_cast<int>(status), header_of(exchange.easy, "Content-Type"),
                              header_of(exchange.easy, "Cache-Control"), std::move(exchange.body));
    }

    static bool connected(Exchange& exchange) {
        // Stays zero until a connect has completed.
        curl_off_t connect_time = 0;
        curl_easy_getinfo(exchange.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
        return connect_time > 0;
    }

    // Ends one exchange on the worker thread. The handle leaves the multi handle first, since
    // destroying the exchange cleans it up; its status and headers can still be read. A cancelled
    // job gets no done call, and a slow done holds up every other exchange.
    void finish(Exchange* done, CURLcode code) {
        curl_multi_remove_handle(multi, done->easy);
        auto found = std::ranges::find_if(running, [&](const auto& e) { return e.get() == done; });
        if (found == running.end()) return;
        auto exchange = std::move(*found);
        running.erase(found);
        if (exchange->job.cancelled && exchange->job.cancelled()) return;
        if (exchange->job.done) exchange->job.done(answer_of(*exchange, code));
    }

    // The worker's loop: take new jobs, let libcurl work, deliver finished answers, drop cancelled
    // exchanges, sleep. Once stopping is seen, jobs still queued or running are dropped without a
    // done call.
    void run() {
        while (true) {
            std::deque<RelayJob> taken;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                // Emptying the queue in one swap lets everything below run unlocked, so a done
                // callback may call forward without deadlock.
                taken.swap(queued);
            }
            for (auto& job : taken) {
                // Refused here without contacting the agent; a body of exactly the limit goes
                // through.
                if (job.request.body.size() > RELAY_REQUEST_BODY_LIMIT) {
                    RelayAnswer refused{413,
                                        {{"Content-Type", "text/plain; charset=utf-8"}},
                                        "The request is larger than 1 MiB"};
                    if (job.done) job.done(std::move(refused));
                    continue;
                }
                // Copied first, because prepare consumes the job and the callback is still needed
                // if setting up fails.
                auto done = job.done;
                auto exchange = prepare(std::move(job));
                if (!exchange || curl_multi_add_handle(multi, exchange->easy) != CURLM_OK) {
                    if (done) {
                        done(relay_failure(RELAY_UNREACHABLE, "The relay could not start"));
                    }
                    continue;
                }
                running.push_back(std::move(exchange));
            }
            int still_running = 0;
            // Does not block; the body, connection and progress callbacks run inside this call.
            curl_multi_perform(multi, &still_running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                Exchange* exchange = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &exchange);
                // The result is passed by value because the message is no longer valid once finish
                // removes the handle.
                finish(exchange, message->data.result);
            }
            // A view that went away takes its pending exchanges with it, queued ones included.
            for (auto it = running.begin(); it != running.end();) {
                auto& exchange = *it;
                if (exchange->job.cancelled && exchange->job.cancelled()) {
                    // Must come before the erase, which destroys the exchange and cleans up its
                    // handle.
                    curl_multi_remove_handle(multi, exchange->easy);
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
            // Nothing wakes the worker for a cancellation, so 100 ms bounds how long this sleep
            // can delay noticing one. A wakeup sent before the poll begins is not lost: the poll
            // then returns at once.
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        for (auto& exchange : running) curl_multi_remove_handle(multi, exchange->easy);
        running.clear();
    }
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Relay>> Relay::start(RelaySettings settings) {
    // Runs once per process, even with concurrent callers; a failure is remembered and fails each
    // later start too.
    static const bool initialised = curl_global_init(CURL_GLOBAL_NOTHING) == CURLE_OK;
    if (!initialised) return std::unexpected(std::string("libcurl could not start"));
    auto impl = std::make_unique<Impl>();
    impl->settings = std::move(settings);
    impl->multi = curl_multi_init();
    if (impl->multi == nullptr) return std::unexpected(std::string("libcurl could not start"));
    // There is one host, so the total and per-host limits are the same. With 4 connections, a
    // fifth exchange waits inside libcurl until one is free.
    const auto connections = static_cast<long>(impl->settings.max_connections);
    curl_multi_setopt(impl->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
    curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, connections);
    // Moving the unique_ptr does not move the Impl, so the worker's pointer stays valid until
    // ~Relay has joined it.
    Impl* raw = impl.get();
    impl->worker = std::thread([raw] { raw->run(); });
    return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

// Sets the flag, wakes the worker and joins it before the Impl is freed. It must not run on the
// worker itself, for example from a done callback, because a thread cannot join itself.
Relay::~Relay() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    curl_multi_wakeup(impl_->multi);
    if (impl_->worker.joinable()) impl_->worker.join();
}

void Relay::forward(RelayJob job) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->queued.push_back(std::move(job));
    }
    // Without the wakeup a new job could wait out the worker's current poll.
    curl_multi_wakeup(impl_->multi);
}

}  // namespace norvanta::agent
