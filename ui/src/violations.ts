// The page's Content-Security-Policy lets it reach nothing but its own origin. Whatever the
// policy blocks is recorded here, where the desktop tests read it: a page that tried to reach
// the network, even by mistake, shows up as a violation.

export interface PolicyViolation {
  directive: string;
  blocked: string;
  source: string;
}

declare global {
  interface Window {
    __NORVANTA_POLICY_VIOLATIONS__?: PolicyViolation[];
  }
}

export function recordPolicyViolations(win: Window): PolicyViolation[] {
  const seen: PolicyViolation[] = (win.__NORVANTA_POLICY_VIOLATIONS__ ??= []);
  win.document.addEventListener("securitypolicyviolation", (event) => {
    seen.push({ directive: event.effectiveDirective, blocked: event.blockedURI, source: event.sourceFile });
  });
  return seen;
}
