// Keeping the agent stopped during an application update, and bringing it back after a failed
// update or when the page asks for it.
#include <utility>

#include "agent/process.h"
#include "agent/start.h"
#include "agent/supervision.h"
#include "commands/bodies.h"

namespace norvanta::commands {

void prepare_for_app_update(CommandContext& context) {
    agent::stop_agent(context.agent);
}

namespace {

Status run_start_sequence(CommandContext& context, bool keep_owned) {
    auto sequence = [&context](const agent::WaitOptions& wait) {
        return agent::ensure_agent_running(context.paths, context.fs, wait);
    };
    return agent::start_owned_agent(context.agent, sequence, context.wait, keep_owned);
}

}  // namespace

Status recover_after_failed_update(CommandContext& context) {
    return run_start_sequence(context, false);
}

// The page asks for a start when it cannot reach the agent; if the owned agent has come back
// meanwhile, it stays owned (and stopped by Quit) instead of being disowned.
Status start_agent(CommandContext& context) {
    return run_start_sequence(context, true);
}

}  // namespace norvanta::commands
