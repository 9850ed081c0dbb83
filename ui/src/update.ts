// The application update: silent and interactive checks, the install flow and its panel.

import * as bridge from "./bridge";
import { errorText, escapeHtml, formatDate } from "./format";
import { button, formMessage, hint, panelTitle, pill } from "./markup";
import type { Ctx, State } from "./state";
import type { DownloadEvent, UpdateHandle } from "./types";

export const DOWNLOADING = "Downloading the complete application update...";
/** The shell's update modes besides "automatic". */
export const MODE_MANAGED = "managed";
export const MODE_ADMINISTRATOR = "administrator";
export const MANAGED_TEXT = "Updates are managed by your organisation.";

export const askAdministratorText = (version: string) => `Version ${version} is available. Ask your administrator to install it.`;

export function updatesPanel(s: State): string {
  // The machine's policy holds updates back: nothing to check, nothing to install.
  if (s.updateMode === MODE_MANAGED) {
    return `<section class="panel">${panelTitle("Updates", pill("stable"))}<p>${escapeHtml(MANAGED_TEXT)}</p></section>`;
  }
  const version = s.availableAppVersion;
  // A per-machine install that this user cannot update: the news without an install button.
  if (s.updateMode === MODE_ADMINISTRATOR) {
    const text = version ? askAdministratorText(version) : "Automatic application checks run at startup and every 12 hours.";
    return `<section class="panel">${panelTitle("Updates", pill("stable"))}<p>${escapeHtml(text)}</p>${hint(`Last check: ${formatDate(s.lastUpdateCheckAt) || "Never"}`)}${formMessage(s.updateMessage)}<div class="actions">${button(s.updateChecking ? "Checking" : "Check now", 'data-action="check-updates"', "secondary", s.updateChecking)}</div></section>`;
  }
  const busy = s.updateChecking || s.updateInstalling;
  const text = version
    ? `Complete application version ${version} is available.`
    : "Automatic application checks run at startup and every 12 hours.";
  const install = s.updateInstalling ? "Installing" : version ? `Install ${version}` : "No update";
  return `<section class="panel">${panelTitle("Updates", pill("stable"))}<p>${escapeHtml(text)}</p>${hint(`Last check: ${formatDate(s.lastUpdateCheckAt) || "Never"}`)}${formMessage(s.updateMessage)}<div class="actions">${button(s.updateChecking ? "Checking" : "Check now", 'data-action="check-updates"', "secondary", busy)}${button(install, 'data-action="install-update"', "", !version || busy)}</div></section>`;
}

function release(ctx: Ctx): void {
  const held = ctx.v.pendingUpdate;
  ctx.v.pendingUpdate = null;
  if (held) bridge.releaseUpdate(held.rid).catch(() => undefined);
}

/** The check itself; the install flow runs it (`forInstall`) even while it is installing. */
async function runCheck(ctx: Ctx, interactive: boolean, forInstall = false): Promise<void> {
  const { s, v } = ctx;
  if (interactive) {
    s.updateChecking = true;
    s.updateMessage = null;
  }
  ctx.render();
  release(ctx);
  try {
    let found: UpdateHandle | null;
    let checkedAt = ctx.now();
    if (interactive || forInstall) {
      found = (await bridge.checkUpdate()) ?? null;
    } else {
      const automatic = await bridge.automaticCheck();
      found = automatic?.update ?? null;
      if (typeof automatic?.checkedAt === "number") checkedAt = automatic.checkedAt;
    }
    // A check that began before the install flow and ends during it must not free the handle
    // the install downloads and installs with: it frees only the handle it found itself.
    if (s.updateInstalling && !forInstall) {
      if (found) bridge.releaseUpdate(found.rid).catch(() => undefined);
      return;
    }
    // Two checks may overlap; the one that ends last wins and the other's handle is freed.
    release(ctx);
    v.pendingUpdate = found;
    s.availableAppVersion = found ? found.version : null;
    s.lastUpdateCheckAt = new Date(checkedAt).toISOString();
    s.updateMessage = found
      ? s.updateMode === MODE_ADMINISTRATOR
        ? null
        : `Version ${found.version} is ready to install.`
      : interactive
        ? "The application is up to date."
        : null;
  } catch (error) {
    s.updateMessage = `Update check failed: ${errorText(error)}`;
  } finally {
    // A silent check never set the flag, so it must not clear an interactive check's.
    if (interactive) s.updateChecking = false;
    ctx.render();
  }
}

export async function checkForUpdate(ctx: Ctx, interactive: boolean): Promise<void> {
  // Under the machine's policy not even a check leaves the computer.
  if (ctx.s.updateMode === MODE_MANAGED) return;
  if (ctx.s.updateInstalling || ctx.s.updateChecking) return;
  await runCheck(ctx, interactive);
}

/** Download progress as message texts; `total` 0 means the size is unknown. */
export class DownloadProgress {
  done = 0;
  total = 0;

  message(event: DownloadEvent): string {
    if (event.event === "Started") {
      this.total = Number(event.data?.contentLength) || 0;
      return DOWNLOADING;
    }
    if (event.event === "Progress") {
      this.done += Number(event.data?.chunkLength) || 0;
      if (this.total <= 0) return DOWNLOADING;
      return `Downloading update: ${Math.min(100, Math.floor((this.done * 100) / this.total))}%`;
    }
    return "Download verified. Installing and restarting...";
  }
}

export async function installUpdate(ctx: Ctx): Promise<void> {
  const { s, v } = ctx;
  if (s.updateInstalling || s.updateMode === MODE_MANAGED || s.updateMode === MODE_ADMINISTRATOR) return;
  s.updateInstalling = true;
  s.updateMessage = "Preparing the complete application update...";
  ctx.render();
  let prepared = false;
  try {
    // A later failed check may have dropped the handle while the button still offers a version.
    if (!v.pendingUpdate) await runCheck(ctx, true, true);
    const update = v.pendingUpdate;
    if (!update) throw new Error("No application update is available.");
    const progress = new DownloadProgress();
    await bridge.downloadUpdate(update.rid, (event) => {
      s.updateMessage = progress.message(event);
      ctx.render();
    });
    // The agent is only stopped once the release is downloaded and verified.
    await bridge.prepareForAppUpdate();
    prepared = true;
    await bridge.installUpdate(update.rid);
    await bridge.restartApp();
  } catch (error) {
    if (prepared) await bridge.recoverAfterFailedUpdate().catch(() => undefined);
    s.updateMessage = `Update failed: ${errorText(error)}`;
  } finally {
    s.updateInstalling = false;
    ctx.render();
  }
}
