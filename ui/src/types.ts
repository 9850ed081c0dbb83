// Shapes of what the agent and the updater send. Every field is optional or loosely typed on
// purpose: the page must draw whatever a misbehaving agent answers without throwing.

export interface AgentControl {
  stalled?: boolean;
  reason?: string;
}

export interface AgentInfo {
  state?: string;
  lifecycleState?: string;
  control?: AgentControl;
  uptime?: number;
  name?: string;
  tenantName?: string;
  tenantId?: string;
}

export interface Onboarding {
  pairUrl?: string;
  status?: string;
  pairCode?: string;
  expiresAt?: string;
}

export interface Maintenance {
  storage?: Record<string, number>;
  lastRun?: { finishedAt?: string };
  policy?: { jobDays?: number; logDays?: number };
}

export interface AgentStatus {
  agent?: AgentInfo;
  onboarding?: Onboarding;
  maintenance?: Maintenance;
}

export interface MaintenanceResult {
  removed?: number;
  reclaimedBytes?: number;
  errors?: unknown[];
}

export type AgentConfig = Record<string, unknown>;

export interface Job {
  _id?: string;
  state?: string;
  synced?: boolean | number;
  svg_available?: boolean;
  pdf_path?: string;
  template_name?: string;
  template_id?: string;
  printer?: string;
  requested_copies?: number;
  copies?: number;
  date?: string;
  reason?: string;
}

export interface Printer {
  name?: string;
  active?: boolean | number;
  serverEnabled?: boolean | number;
  status?: string;
  macAddress?: string;
}

export interface LogExcerpt {
  file?: string;
  data?: string;
}

/** A release the updater found; the shell holds it until `resources.close`. */
export interface UpdateHandle {
  rid: number;
  version: string;
  currentVersion?: string;
  date?: string;
  body?: string;
}

export interface DownloadEvent {
  event: string;
  data?: { contentLength?: number; chunkLength?: number };
}
