#include "agent/supervision.h"

#include <string>
#include <thread>
#include <utility>

#include "agent/supervisor.h"

namespace norvanta::agent {
namespace {

AgentEvent event_of(AgentEventKind kind, int pid = 0, std::string text = {}) {
    AgentEvent event{kind, pid, 0, 0, 0, std::move(text)};
    return event;
}

}  // namespace

std::string describe_agent_event(const AgentEvent& event) {
    const std::string pid = std::to_string(event.pid);
    const std::string of = std::to_string(event.attempt) + " of " + std::to_string(event.tries);
    switch (event.kind) {
        case AgentEventKind::Started:
            return "Agent started (process " + pid + ")";
        case AgentEventKind::FoundRunning:
            return "An agent already answers; the shell leaves it running and owns none";
        case AgentEventKind::StartFailed:
            return "Agent start failed: " + event.text;
        case AgentEventKind::Stopped:
            return "Agent stopped on request (process " + pid + ")";
        case AgentEventKind::Exited:
            return "Agent ended unexpectedly (process " + pid + ", exit code " +
                   std::to_string(event.exit_code) + ")";
        case AgentEventKind::Trying:
            return "Restarting the agent, try " + of;
        case AgentEventKind::Restarted:
            return "Agent restarted (process " + pid + ", try " + of + ")";
        case AgentEventKind::TryFailed:
            return "Agent restart try " + of + " failed: " + event.text;
        case AgentEventKind::GaveUp:
            if (!event.text.empty()) return "Gave up restarting the agent: " + event.text;
            return "Gave up restarting the agent after " + std::to_string(event.tries) + " tries";
    }
    return "Agent event";
}

StartTicket::StartTicket(AgentProcess& state, std::atomic<bool>& cancel)
    : state_(state), cancel_(cancel) {
    std::lock_guard lock(state_.starts_mutex_);
    stops_at_start_ = state_.stops_;
    state_.running_starts_.push_back(&cancel_);
}

StartTicket::~StartTicket() {
    std::lock_guard lock(state_.starts_mutex_);
    std::erase(state_.running_starts_, &cancel_);
}

bool StartTicket::stopped() {
    std::lock_guard lock(state_.starts_mutex_);
    return state_.stops_ != stops_at_start_;
}

void StartTicket::stop_all(AgentProcess& state) {
    std::lock_guard lock(state.starts_mutex_);
    ++state.stops_;
    for (std::atomic<bool>* cancel : state.running_starts_) *cancel = true;
}

Supervisor::Supervisor(AgentProcess& owner, Supervision supervision)
    : owner_(owner),
      supervision_(std::move(supervision)),
      tries_(static_cast<int>(supervision_.policy.backoff.size())) {
    thread_ = std::thread([this] { run(); });
}

Supervisor::~Supervisor() {
    {
        std::lock_guard lock(mutex_);
        shutting_down_ = true;
        stop_try_ = true;
        disarm_locked();
    }
    wake_.notify_all();
    thread_.join();
}

void Supervisor::report(const AgentEvent& event) const {
    if (!supervision_.report) return;
    AgentEvent copy = event;
    copy.tries = tries_;
    supervision_.report(copy);
}

void Supervisor::disarm_locked() {
    ++generation_;
    restart_at_.reset();
    if (watch_) watch_->cancel();
    watch_.reset();
}

void Supervisor::stored(const std::optional<os::Process>& child, bool fresh) {
    std::lock_guard lock(mutex_);
    disarm_locked();
    if (fresh) attempts_ = 0;
    if (!child || shutting_down_) return;
    // A process that cannot be watched is still owned; it is only not brought back.
    if (auto watch = os::ExitWatch::of(*child)) {
        watch_ = std::move(*watch);
        armed_at_ = clock::now();
    }
    wake_.notify_all();
}

void Supervisor::stop_requested() {
    {
        std::lock_guard lock(mutex_);
        stop_try_ = true;
        disarm_locked();
    }
    wake_.notify_all();
}

void Supervisor::start_requested() {
    {
        std::lock_guard lock(mutex_);
        attempts_ = 0;
        // A pending restart is dropped; a watch on a live agent stays until the start stores.
        if (restart_at_) {
            restart_at_.reset();
            ++generation_;
        }
    }
    wake_.notify_all();
}

Status Supervisor::store_locked(AgentProcess& state, std::optional<os::Process> child,
                                AgentEventKind kind, int attempt) {
    if (state.poisoned_) {
        if (child) child->release();
        return std::unexpected(std::string("poisoned lock: another task failed inside"));
    }
    if (state.child_) state.child_->release();
    state.child_ = std::move(child);
    if (Supervisor* supervisor = state.supervisor_.get()) {
        supervisor->stored(state.child_, kind == AgentEventKind::Started);
        AgentEvent event = state.child_ ? event_of(kind, state.child_->pid())
                                        : event_of(AgentEventKind::FoundRunning);
        event.attempt = attempt;
        supervisor->report(event);
    }
    return {};
}

void Supervisor::stop(AgentProcess& state) {
    // First, without waiting for anyone: a caller's start under way ends its wait and will store
    // nothing, and a restart try ends as well.
    StartTicket::stop_all(state);
    if (state.supervisor_) state.supervisor_->stop_requested();
    std::lock_guard lock(state.mutex_);
    // Once more under the slot lock: a start that stored just before the stop counted armed a
    // watch on the child that is now ended on request, and its exit must not look unexpected.
    if (state.supervisor_) state.supervisor_->stop_requested();
    if (state.poisoned_) return;
    std::optional<os::Process> child = std::exchange(state.child_, std::nullopt);
    if (!child) return;
    const int pid = child->pid();
    // Forced termination of the agent and whatever it started; a process that already ended makes
    // both calls fail, which is fine.
    (void)child->kill_tree();
    (void)child->wait();
    child->release();
    if (state.supervisor_) {
        state.supervisor_->report(event_of(AgentEventKind::Stopped, pid));
    }
}

void Supervisor::run() {
    std::unique_lock lock(mutex_);
    while (!shutting_down_) {
        const std::uint64_t generation = generation_;
        if (restart_at_) {
            const auto due = *restart_at_;
            wake_.wait_until(lock, due,
                             [&] { return shutting_down_ || generation_ != generation; });
            if (shutting_down_ || generation_ != generation) continue;
            restart_at_.reset();
            lock.unlock();
            run_try(generation);
            lock.lock();
            continue;
        }
        if (watch_) {
            std::shared_ptr<os::ExitWatch> watch = watch_;
            lock.unlock();
            const bool ended = watch->wait();
            if (ended) handle_exit(generation);
            lock.lock();
            continue;
        }
        wake_.wait(lock, [&] { return shutting_down_ || generation_ != generation; });
    }
}

void Supervisor::schedule_or_give_up_locked(std::optional<AgentEvent>& gave_up) {
    if (attempts_ >= tries_) {
        gave_up = event_of(AgentEventKind::GaveUp);
        return;
    }
    restart_at_ = clock::now() + supervision_.policy.backoff[static_cast<std::size_t>(attempts_)];
}

void Supervisor::handle_exit(std::uint64_t generation) {
    std::lock_guard slot(owner_.mutex_);
    AgentEvent exited = event_of(AgentEventKind::Exited);
    std::optional<AgentEvent> gave_up;
    {
        std::lock_guard lock(mutex_);
        // A stop or a new start came first: this exit was asked for, or is someone else's.
        if (generation != generation_ || shutting_down_) return;
        watch_.reset();
        // No child in the slot: a stop took it and ended it, so no restart follows.
        if (!owner_.child_) return;
        exited.pid = owner_.child_->pid();
        if (auto code = owner_.child_->try_wait(); code && *code) exited.exit_code = **code;
        owner_.child_->release();
        owner_.child_.reset();
        if (clock::now() - armed_at_ >= supervision_.policy.healthy_reset) attempts_ = 0;
        clean_exit_ = exited.exit_code == 0;
        schedule_or_give_up_locked(gave_up);
    }
    report(exited);
    if (gave_up) report(*gave_up);
}

void Supervisor::run_try(std::uint64_t generation) {
    std::unique_lock slot(owner_.mutex_);
    AgentEvent trying = event_of(AgentEventKind::Trying);
    bool after_clean_exit = false;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_ || shutting_down_) return;
        stop_try_ = false;
        trying.attempt = ++attempts_;
        after_clean_exit = std::exchange(clean_exit_, false);
    }
    report(trying);

    WaitOptions wait = supervision_.wait;
    wait.cancel = &stop_try_;
    Result<StartOutcome> outcome = std::unexpected(std::string(START_CANCELLED));
    WaitOptions probe = supervision_.policy.clean_exit_probe;
    probe.cancel = &stop_try_;
    if (after_clean_exit && wait_for_agent_health(probe)) {
        outcome = StartOutcome{};  // it came back by itself
    } else if (!stop_try_) {
        outcome = supervision_.start(wait);
    }

    std::optional<AgentEvent> gave_up;
    {
        std::lock_guard lock(mutex_);
        if (stop_try_ || shutting_down_) {
            // A stop was asked for meanwhile: what this try started goes too.
            if (outcome && *outcome) {
                (void)(*outcome)->kill_tree();
                (void)(*outcome)->wait();
                (*outcome)->release();
            }
            return;
        }
    }
    if (outcome) {
        (void)store_locked(owner_, std::move(*outcome), AgentEventKind::Restarted, trying.attempt);
        return;
    }
    AgentEvent failed = event_of(AgentEventKind::TryFailed, 0, outcome.error());
    failed.attempt = trying.attempt;
    {
        std::lock_guard lock(mutex_);
        if (outcome.error() == kPortHeldByOtherUser) {
            // Another account's program will not go away by itself; trying again cannot help.
            gave_up = event_of(AgentEventKind::GaveUp, 0, outcome.error());
        } else if (generation_ == generation) {
            schedule_or_give_up_locked(gave_up);
        }
    }
    report(failed);
    if (gave_up) report(*gave_up);
    wake_.notify_all();
}

void supervise_agent(AgentProcess& state, Supervision supervision) {
    Supervisor::install(state, std::move(supervision));
}

void end_supervision(AgentProcess& state) {
    Supervisor::uninstall(state);
}

Status start_owned_agent(AgentProcess& state, const StartSequence& start, const WaitOptions& wait,
                         bool keep_owned) {
    return Supervisor::start_owned(state, start, wait, keep_owned);
}

void Supervisor::install(AgentProcess& state, Supervision supervision) {
    std::lock_guard lock(state.mutex_);
    state.supervisor_ = std::make_unique<Supervisor>(state, std::move(supervision));
}

void Supervisor::uninstall(AgentProcess& state) {
    std::unique_ptr<Supervisor> supervisor;
    {
        std::lock_guard lock(state.mutex_);
        supervisor = std::move(state.supervisor_);
    }
    // Destroyed outside the slot lock: a try that is under way needs it to finish.
    supervisor.reset();
}

Status Supervisor::start_owned(AgentProcess& state, const StartSequence& start,
                               const WaitOptions& wait, bool keep_owned) {
    Supervisor* supervisor = state.supervisor_.get();
    std::atomic<bool> cancel{false};
    StartTicket ticket(state, cancel);
    if (supervisor) supervisor->start_requested();
    std::lock_guard lock(state.mutex_);
    Result<StartOutcome> outcome = std::unexpected(std::string(START_CANCELLED));
    WaitOptions cancellable = wait;
    cancellable.cancel = &cancel;
    if (!ticket.stopped()) outcome = start(cancellable);
    // A stop came while this start ran or waited for its turn: what it launched goes, and the
    // stop stands.
    if (ticket.stopped()) {
        if (outcome && *outcome) {
            (void)(*outcome)->kill_tree();
            (void)(*outcome)->wait();
            (*outcome)->release();
        }
        return std::unexpected(std::string(START_CANCELLED));
    }
    if (!outcome) {
        if (supervisor) {
            supervisor->report(event_of(AgentEventKind::StartFailed, 0, outcome.error()));
        }
        return std::unexpected(outcome.error());
    }
    // The agent that answers is most likely the one already owned: keep it, and its watch.
    if (keep_owned && !*outcome && state.child_ && !state.poisoned_) {
        if (auto running = state.child_->try_wait(); running && !*running) {
            return store_locked(state, std::exchange(state.child_, std::nullopt),
                                AgentEventKind::Started);
        }
    }
    return store_locked(state, std::move(*outcome), AgentEventKind::Started);
}

}  // namespace norvanta::agent
