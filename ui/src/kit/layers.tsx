import { useEffect, useRef, type ReactNode } from "react";
import { useLang } from "../lib/lang";
import { Button } from "./kit";

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Number of confirmation dialogs open; a drawer leaves Escape to them. */
let dialogsOpen = 0;
export function dialogOpen(): boolean {
  return dialogsOpen > 0;
}

function trapTab(e: KeyboardEvent, box: HTMLElement | null): void {
  if (e.key !== "Tab" || !box) return;
  const items = Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE));
  if (items.length === 0) {
    e.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (e.shiftKey && (active === first || !box.contains(active))) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (active === last || !box.contains(active))) {
    e.preventDefault();
    first.focus();
  }
}

/** Side panel: focus moves in, Tab stays in, Escape or the backdrop closes it, focus goes back. */
export function Drawer({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  const { t } = useLang();
  const box = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (dialogOpen()) return;
      if (e.key === "Escape") {
        e.preventDefault();
        closeRef.current();
      } else trapTab(e, box.current);
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      before?.focus?.();
    };
  }, []);
  return (
    <div className="k-layer">
      <div className="k-backdrop" onClick={() => closeRef.current()} />
      <div ref={box} className="k-drawer" role="dialog" aria-modal="true" aria-label={title}>
        <div className="k-drawer-head">
          <h2 className="k-drawer-title">{title}</h2>
          <Button variant="ghost" size="small" onClick={() => closeRef.current()}>
            {t("Fermer", "Close")}
          </Button>
        </div>
        <div className="k-drawer-body">{children}</div>
      </div>
    </div>
  );
}

/** Asks before a destructive action; focus starts on "Annuler", Escape cancels. */
export function ConfirmDialog({
  title,
  text,
  confirmLabel,
  onConfirm,
  onCancel,
  busy,
}: {
  title: string;
  text: string;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  busy?: boolean;
}) {
  const { t } = useLang();
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef(onCancel);
  cancelRef.current = onCancel;
  useEffect(() => {
    dialogsOpen += 1;
    cancel.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        cancelRef.current();
      } else trapTab(e, box.current);
    };
    // Capture phase: the dialog sees Escape before any other handler of the page.
    window.addEventListener("keydown", onKey, true);
    return () => {
      dialogsOpen -= 1;
      window.removeEventListener("keydown", onKey, true);
    };
  }, []);
  return (
    <div className="k-layer k-layer-top">
      <div className="k-backdrop" />
      <div ref={box} className="k-dialog" role="alertdialog" aria-modal="true" aria-label={title}>
        <h2 className="k-dialog-title">{title}</h2>
        <p className="k-dialog-text">{text}</p>
        <div className="k-dialog-actions">
          <button ref={cancel} type="button" className="k-btn k-btn-secondary" onClick={() => cancelRef.current()}>
            {t("Annuler", "Cancel")}
          </button>
          <Button variant="danger" disabled={busy} onClick={onConfirm}>
            {confirmLabel}
          </Button>
        </div>
      </div>
    </div>
  );
}
