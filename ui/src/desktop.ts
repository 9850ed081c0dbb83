// Desktop actions the views share: what goes through the shell's bridge on the user's behalf.

import * as bridge from "./bridge";
import { desktopAction, type Ctx } from "./state";

/** Opens a link in the default browser; a refusal shows beside the link until one opens. */
export function openExternal(ctx: Ctx, url: string): void {
  void desktopAction(ctx, "link", bridge.openUrl(url));
}
