// Keeping the agent stopped during an application update and bringing it back after a failure.
#include <utility>

#include "agent/process.h"
#include "agent/start.h"
#include "commands/bodies.h"

namespace norvanta::commands {

void prepare_for_app_update(CommandContext& context) {
    agent::stop_agent(context.agent);
}

Status recover_after_failed_update(CommandContext& context) {
    Result<agent::StartOutcome> outcome =
        agent::ensure_agent_running(context.paths, context.fs, context.wait);
    if (!outcome) return std::unexpected(outcome.error());
    return agent::store_agent_child(context.agent, std::move(*outcome));
}

}  // namespace norvanta::commands
