// The snapshot the application pushes with every "view" event and answers to
// get_view. The page only reads it; every change goes through a command.

export type StatusKind =
  | { kind: "off" }
  | { kind: "connecting" }
  | { kind: "connected" }
  | { kind: "retrying" }
  | { kind: "locked"; reason: "traffic_used_up" | "expired" };

export interface StatusLine {
  kind: StatusKind;
  color: "green" | "yellow" | "red" | "grey";
  title: string;
  line: string;
  on: boolean;
}

export interface SubView {
  masked: string;
  used: number | null;
  total: number | null;
  remaining: number | null;
  expire: number;
  server_now: number;
  quota_unknown: boolean;
  expire_unknown: boolean;
}

export type SubStatus = "ok" | "expired" | "traffic_used_up";

export interface SavedRow {
  index: number;
  masked: string;
  active: boolean;
  status: SubStatus | null;
  remaining: number | null;
  expire: number;
  quota_unknown: boolean;
  expire_unknown: boolean;
}

export interface Contacts {
  email: string;
  whatsapp: string;
  whatsapp_text: string;
}

export type Level = "info" | "warn" | "important";

export interface AnnouncementRow {
  id: string;
  date: string | null;
  text: string;
  level: Level;
  has_url: boolean;
  unread: boolean;
}

export interface ErrorView {
  code: string;
  text: string;
  at: number;
}

export interface ShowcaseCard {
  id: string;
  name: string;
  tagline: string;
  tags: string[];
  icon: string | null;
  action: "url" | "contact";
  label: string;
}

export interface OnboardingView {
  welcome_done: boolean;
  tips_seen: string[];
  show_guide: boolean;
  show_coach: boolean;
}

export interface ProbeProgress {
  percent: number;
  initial: boolean;
  manual: boolean;
}

export interface ProbeOutcome {
  kind: "best" | "switched" | "incomplete";
  at_ms: number;
}

export interface LinkView {
  delay: number | null;
  grade: "good" | "slow" | "very_slow" | "down" | "unknown";
  grade_label: string;
  tested_at: number | null;
  probing: ProbeProgress | null;
  outcome: ProbeOutcome | null;
}

export type RuleAction = "direct" | "proxy" | "reject";

export interface RuleRow {
  index: number;
  value: string;
  kind: "domain" | "ip";
  action: RuleAction;
  action_label: string;
  enabled: boolean;
}

export interface RulesView {
  custom: RuleRow[];
  smart: boolean;
  block_ads: boolean;
  updated_at: number | null;
}

export type UpdatePhase =
  | "idle"
  | "off"
  | "checking"
  | "downloading"
  | "ready"
  | "latest"
  | "manual"
  | "failed"
  | "interrupted";

export interface UpdateView {
  phase: UpdatePhase;
  current: string;
  version: string | null;
  percent: number;
  busy: boolean;
  error: string | null;
}

export type HelperState = "ready" | "starting" | "stopped" | "not_installed" | "broken";

export interface View {
  status: StatusLine;
  sub: SubView | null;
  saved: SavedRow[];
  contacts: Contacts;
  announcements: AnnouncementRow[];
  announce_top: string | null;
  announcements_expired: AnnouncementRow[];
  core_failed: boolean;
  proxy_taken: boolean;
  last_error: ErrorView | null;
  offline: boolean;
  sub_stale: boolean;
  showcase: ShowcaseCard[];
  onboarding: OnboardingView;
  notice: string | null;
  consent_needed: boolean;
  needs_setup: boolean;
  helper: HelperState;
  broken: boolean;
  autostart: boolean;
  link: LinkView | null;
  connected_since_ms: number | null;
  rules: RulesView;
  update: UpdateView;
}

export interface SubPreview extends SubView {
  status: SubStatus;
  saved: boolean;
  active: boolean;
}

export interface TrialResult {
  ok: boolean;
  error: string | null;
  retry_after: number | null;
  open: boolean | null;
  sms_required: boolean | null;
  days: number | null;
  quota_gb: number | null;
  captcha_id: string | null;
  image: string | null;
  email_masked: string | null;
  cooldown_s: number | null;
  ttl_s: number | null;
  sms: boolean | null;
  expires_at: number | null;
  mail_sent: boolean | null;
}

export interface ShareRecord {
  tail: string;
  svg: string;
}
