// The agent's local configuration: edit, save (the agent restarts to apply it), reload.

import * as api from "../api";
import { errorText, escapeHtml } from "../format";
import { button, hint, off, panelTitle, simplePanel } from "../markup";
import { waitForAgent } from "../agent";
import { forgetRegion } from "../regions";
import { AGENT_RETURN_DELAY_MS, type Ctx, type State } from "../state";

const LOG_LEVELS = ["debug", "info", "warn", "error"];

const text = (value: unknown) => escapeHtml(value == null ? "" : value);

function field(caption: string, control: string): string {
  return `<label><span>${caption}</span>${control}</label>`;
}

function input(name: string, value: unknown, extra: string, type = "text"): string {
  return `<input type="${type}" name="${name}" value="${text(value)}" ${extra}>`;
}

export function settingsView(s: State, windows: boolean): string {
  const c = s.config;
  if (!c) {
    if (s.configError && !s.configLoading) return simplePanel("error", "Settings unavailable", s.configError);
    return simplePanel("muted-panel", "Loading settings", "Reading local configuration.");
  }
  const noFill = 'autocomplete="off"';
  const level = String(c["loglevel"] ?? "");
  const options = LOG_LEVELS.map((l) => `<option value="${l}"${l === level ? " selected" : ""}>${l}</option>`).join("");
  const fields = [
    field("Agent name", input("agent_name", c["agent_name"], noFill)),
    field("Agent port", input("agent_port", c["agent_port"], 'inputmode="numeric"')),
    field("Label server URL", input("label_server", c["label_server"], noFill)),
    windows ? "" : field("Cups path", input("cups_path", c["cups_path"], noFill)),
    field("Log level", `<select name="loglevel">${options}</select>`),
    field("Velkor issuer", input("velkor_issuer", c["velkor_issuer"], noFill)),
    field("Velkor app ID", input("velkor_app_id", c["velkor_app_id"], "readonly")),
    field("Velkor client ID", input("velkor_client_id", c["velkor_client_id"], noFill)),
    field("Velkor client secret", input("velkor_client_secret", c["velkor_client_secret"], noFill, "password")),
  ].join("");
  const errorMessage = s.configError ? `<p class="form-message error-text">${escapeHtml(s.configError)}</p>` : "";
  const version = c["version"] ? hint(c["version"]) : "";
  return `<section class="panel">${panelTitle("Settings", version)}<form class="settings-form" data-form="settings">${fields}${errorMessage}${s.configMessage ? `<p class="form-message">${escapeHtml(s.configMessage)}</p>` : ""}<div class="actions"><button type="submit"${off(s.configSaving)}>${s.configSaving ? "Saving" : "Save settings"}</button>${button(s.configLoading ? "Reloading" : "Reload", 'data-action="load-settings"', "secondary", s.configLoading)}</div></form></section>`;
}

export async function loadConfig(ctx: Ctx): Promise<void> {
  const { s } = ctx;
  s.configLoading = true;
  s.configError = null;
  ctx.render();
  try {
    s.config = await api.readConfig();
    ctx.v.configEdited = false;
  } catch (error) {
    s.configError = errorText(error);
  } finally {
    s.configLoading = false;
    ctx.render();
  }
}

/** Stores one edited field; the page never validates, the agent does. */
export function editConfig(ctx: Ctx, name: string, value: string): void {
  if (!ctx.s.config) return;
  ctx.s.config = { ...ctx.s.config, [name]: value };
  ctx.v.configEdited = true;
  // The fields now show text their last markup did not have: a reload must patch them back
  // even when the configuration it reads equals the one drawn last.
  forgetRegion(ctx.root, "view");
}

export async function saveConfig(ctx: Ctx): Promise<void> {
  const { s } = ctx;
  if (!s.config || s.configSaving) return;
  s.configSaving = true;
  s.configMessage = null;
  s.configError = null;
  ctx.render();
  try {
    await api.saveConfig(s.config);
    ctx.v.configEdited = false;
    // The agent applies saved settings by restarting; wait for it to answer again.
    s.restartPending = true;
    s.configMessage = "Saved. Restarting agent...";
    ctx.later(() => void waitForAgent(ctx), AGENT_RETURN_DELAY_MS);
  } catch (error) {
    s.configError = errorText(error);
  } finally {
    s.configSaving = false;
    ctx.render();
  }
}
