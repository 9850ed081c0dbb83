// Reading the agent's status, and the wait for a restarting agent. Below the views, which
// start such waits, and the poll, which reads the status on its beat.

import * as api from "./api";
import { errorText } from "./format";
import { AGENT_GONE, AGENT_RETURN_ATTEMPTS, AGENT_RETURN_SPACING_MS, type Ctx } from "./state";

/** What a status read may change. */
const statusFields = (s: Ctx["s"]) => [s.status, s.error, s.agentDown, s.agentHeld, s.restartMessage, s.restartPending, s.configMessage, s.loading];

export async function readStatus(ctx: Ctx): Promise<void> {
  const { s } = ctx;
  const before = statusFields(s);
  try {
    s.status = await api.readStatus();
    s.error = null;
    s.agentDown = false;
    s.agentHeld = false;
    s.restartMessage = null;
    if (s.restartPending) {
      s.restartPending = false;
      s.configMessage = "Agent restarted.";
      ctx.agentReturned();
    }
  } catch (error) {
    s.status = null;
    s.error = errorText(error);
    s.agentDown = error instanceof api.AgentUnreachable;
    s.agentHeld = error instanceof api.AgentHeldByOtherUser;
  }
  s.loading = false;
  // The same answer again leaves the state as it was: the page it would draw is the one shown.
  // Otherwise a render patches the page, so a field the user types in keeps its text and caret.
  const after = statusFields(s);
  if (after.some((value, i) => value !== before[i])) ctx.render();
}

/** Reads the status until the agent answers again, at most 12 times, one second apart; then
 * the busy panel ends and says so. */
export async function waitForAgent(ctx: Ctx, attempt = 1): Promise<void> {
  const { s } = ctx;
  if (!s.restartPending) return;
  await readStatus(ctx);
  if (!s.error || !s.restartPending) return;
  if (attempt < AGENT_RETURN_ATTEMPTS) {
    ctx.later(() => void waitForAgent(ctx, attempt + 1), AGENT_RETURN_SPACING_MS);
    return;
  }
  s.restartPending = false;
  s.restartMessage = AGENT_GONE;
  ctx.render();
}
