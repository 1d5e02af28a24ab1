export interface ActivityEvent {
  id?: number | string;
  kind: string;
  ids: string[];
}

export interface ActivityReply {
  last?: number;
  events?: ActivityEvent[];
}

export interface Pulse {
  start: number;
  kind: string;
  ids: string[];
}

// Timing of a pulse, in milliseconds from its start.
export const TO_PROJECT = 650;
export const TO_MEMORY = 520;
export const MEMORY_GAP = 110;
export const ARCS_FROM = 1500;
export const RETURN_FROM = 2700;
export const RETURN_FOR = 950;
export const PULSE_END = 5200;
export const PULSE_KEEP = 5800;

/** When each memory of an event starts to glow: now + 520 + 110·k + 520. */
export function highlightTimes(ids: string[], now: number): Array<[string, number]> {
  return ids.map((id, k) => [id, now + TO_MEMORY + MEMORY_GAP * k + TO_MEMORY]);
}

/**
 * Reads one reply of the activity feed. The first reply only gives the cursor: history is not
 * replayed as live activity.
 */
export function takeActivity(reply: ActivityReply | null, first: boolean, now: number) {
  const events = first ? [] : Array.isArray(reply?.events) ? reply!.events : [];
  const pulses: Pulse[] = [];
  const highlights: Array<[string, number]> = [];
  for (const e of events) {
    const ids = Array.isArray(e.ids) ? e.ids.filter((x) => typeof x === "string") : [];
    pulses.push({ start: now, kind: e.kind, ids });
    highlights.push(...highlightTimes(ids, now));
  }
  const lastEvent = events.length > 0 ? events[events.length - 1] : null;
  return {
    cursor: typeof reply?.last === "number" ? reply.last : null,
    pulses,
    highlights,
    banner: lastEvent ? { kind: lastEvent.kind, count: lastEvent.ids?.length ?? 0 } : null,
  };
}
