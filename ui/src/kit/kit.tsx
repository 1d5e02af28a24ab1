import { useEffect, useRef, useState, type ButtonHTMLAttributes, type KeyboardEvent, type ReactNode } from "react";
import { useLang } from "../lib/lang";
import { copyText } from "../lib/shell";

export function cx(...parts: Array<string | false | null | undefined>): string {
  return parts.filter(Boolean).join(" ");
}

/** One text at the bottom centre, gone after 5 s or on its "×". */
export function Toast({ text, onClose }: { text: string; onClose: () => void }) {
  const { t } = useLang();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    if (!text) return;
    const id = window.setTimeout(() => closeRef.current(), 5000);
    return () => window.clearTimeout(id);
  }, [text]);
  if (!text) return null;
  return (
    <div className="k-toast" role="alert">
      <span>{text}</span>
      <button type="button" className="k-toast-x" aria-label={t("Fermer", "Close")} onClick={onClose}>
        ×
      </button>
    </div>
  );
}

export function Spinner({ label }: { label?: string }) {
  return (
    <span className="k-spinner-row" role="status">
      <span className="k-spinner" aria-hidden="true" />
      {label ? <span>{label}</span> : null}
    </span>
  );
}

export function SkeletonCard() {
  return (
    <div className="k-card k-skeleton" aria-hidden="true">
      <div className="k-bar k-w80" />
      <div className="k-bar k-w60" />
      <div className="k-bar k-w40" />
    </div>
  );
}

type Variant = "primary" | "secondary" | "ghost" | "danger";

export function Button({
  variant = "secondary",
  size = "normal",
  className,
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant; size?: "normal" | "small" }) {
  return <button type="button" {...rest} className={cx("k-btn", `k-btn-${variant}`, size === "small" && "k-btn-sm", className)} />;
}

/** A panel; with `onActivate` it is a button that Enter and Space press as well. */
export function Card({
  children,
  className,
  onActivate,
  label,
}: {
  children: ReactNode;
  className?: string;
  onActivate?: () => void;
  label?: string;
}) {
  if (!onActivate) return <div className={cx("k-card", className)}>{children}</div>;
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onActivate();
    }
  };
  return (
    <div role="button" tabIndex={0} aria-label={label} className={cx("k-card k-card-i", className)} onClick={onActivate} onKeyDown={onKey}>
      {children}
    </div>
  );
}

export function PageHeader({ eyebrow, title, lead, actions }: { eyebrow?: string; title: string; lead?: string; actions?: ReactNode }) {
  return (
    <header className="k-head">
      <div>
        {eyebrow ? <div className="k-eyebrow">{eyebrow}</div> : null}
        <h1 className="k-title">{title}</h1>
        {lead ? <p className="k-lead">{lead}</p> : null}
      </div>
      {actions ? <div className="k-head-actions">{actions}</div> : null}
    </header>
  );
}

export function Section({ title, lead, children, danger }: { title: string; lead?: ReactNode; children?: ReactNode; danger?: boolean }) {
  return (
    <section className={cx("k-section", danger && "k-section-danger")}>
      <h2 className="k-section-title">{title}</h2>
      {lead ? <p className="k-section-lead">{lead}</p> : null}
      {children}
    </section>
  );
}

function editable(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || el.isContentEditable;
}

/** A search input with a clear button; with `slash` a "/" typed outside any field focuses it. */
export function SearchBox({
  value,
  onChange,
  placeholder,
  slash,
  label,
}: {
  value: string;
  onChange: (v: string) => void;
  placeholder: string;
  slash?: boolean;
  label?: string;
}) {
  const { t } = useLang();
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!slash) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "/" || e.ctrlKey || e.metaKey || e.altKey) return;
      if (editable(e.target) || editable(document.activeElement)) return;
      e.preventDefault();
      ref.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [slash]);
  return (
    <div className="k-search">
      <input
        ref={ref}
        type="search"
        className="k-input"
        value={value}
        placeholder={placeholder}
        aria-label={label ?? placeholder}
        onChange={(e) => onChange(e.target.value)}
      />
      {value !== "" ? (
        <button
          type="button"
          className="k-search-x"
          aria-label={t("Effacer la recherche", "Clear search")}
          onClick={() => {
            onChange("");
            ref.current?.focus();
          }}
        >
          ×
        </button>
      ) : slash ? (
        <kbd className="k-kbd" aria-hidden="true">
          /
        </kbd>
      ) : null}
    </div>
  );
}

export function Chip({ pressed, onClick, children }: { pressed: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className={cx("k-chip", pressed && "k-chip-on")} aria-pressed={pressed} onClick={onClick}>
      {children}
    </button>
  );
}

export function Badge({ tone = "neutral", children, dot }: { tone?: "neutral" | "muted"; children: ReactNode; dot?: boolean }) {
  return (
    <span className={cx("k-badge", `k-badge-${tone}`)}>
      {dot ? <span className="k-dot" aria-hidden="true" /> : null}
      {children}
    </span>
  );
}

export function Stat({ label, value, hint }: { label: string; value: number | string; hint?: string }) {
  return (
    <div className="k-card k-stat">
      <div className="k-stat-label">{label}</div>
      <div className="k-stat-value">{typeof value === "number" ? value.toLocaleString() : value}</div>
      {hint ? <div className="k-stat-hint">{hint}</div> : null}
    </div>
  );
}

/** The percentage a bar shows: rounded and clamped to 0..100 (0 for anything not a number). */
export function barPercent(v: unknown): number {
  const n = typeof v === "number" && Number.isFinite(v) ? v : 0;
  return Math.min(100, Math.max(0, Math.round(n)));
}

export function ProgressBar({ value, label }: { value: unknown; label?: string }) {
  const { t, lang } = useLang();
  const n = barPercent(value);
  const name = label ?? t("Progression", "Progress");
  const spoken = lang === "fr" ? `${name} : ${n} %` : `${name}: ${n}%`;
  return (
    <div className="k-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={n} aria-label={spoken}>
      <div className={cx("k-progress-fill", `k-w${n}`)} />
    </div>
  );
}

export function EmptyState({ title, lead, action }: { title: string; lead?: string; action?: ReactNode }) {
  return (
    <div className="k-empty">
      <div className="k-empty-title">{title}</div>
      {lead ? <p className="k-empty-lead">{lead}</p> : null}
      {action}
    </div>
  );
}

export function ErrorBox({ message, onRetry, retryLabel }: { message: string; onRetry?: () => void; retryLabel?: string }) {
  const { t } = useLang();
  return (
    <div className="k-error" role="alert">
      <span>{message}</span>
      {onRetry ? (
        <Button size="small" onClick={onRetry}>
          {retryLabel ?? t("Réessayer", "Retry")}
        </Button>
      ) : null}
    </div>
  );
}

/** Shows "Copié" for `ms` after a successful copy. */
export function useCopied(ms: number): [boolean, (text: string) => Promise<void>] {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const id = window.setTimeout(() => setCopied(false), ms);
    return () => window.clearTimeout(id);
  }, [copied, ms]);
  const copy = async (text: string) => {
    if (await copyText(text)) setCopied(true);
  };
  return [copied, copy];
}

export function CopyBox({ label, value }: { label: string; value: string }) {
  const { t } = useLang();
  const [copied, copy] = useCopied(1500);
  return (
    <div className="k-copy">
      <div className="k-copy-label">{label}</div>
      <div className="k-copy-row">
        <code className="k-copy-value">{value}</code>
        <Button size="small" onClick={() => void copy(value)}>
          {copied ? t("Copié", "Copied") : t("Copier", "Copy")}
        </Button>
      </div>
    </div>
  );
}

/** Ten dots, the first n lit, read aloud as "Importance n sur 10". */
export function ImportanceDots({ n }: { n: number }) {
  const { t } = useLang();
  return (
    <span className="k-imp" role="img" aria-label={t(`Importance ${n} sur 10`, `Importance ${n} of 10`)}>
      {Array.from({ length: 10 }, (_, i) => (
        <span key={i} className={cx("k-imp-dot", i < n && "k-imp-on")} />
      ))}
    </span>
  );
}
