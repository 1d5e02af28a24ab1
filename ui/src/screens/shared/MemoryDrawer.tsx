import { useEffect, useState, type ReactNode } from "react";
import { failureText } from "../../lib/api";
import { importanceDots, memoryType, relativeTime, tagsOf, typeLabel } from "../../lib/format";
import { useLang } from "../../lib/lang";
import { Badge, Button, ErrorBox, ImportanceDots } from "../../kit/kit";
import { ConfirmDialog, Drawer } from "../../kit/layers";
import { deleteMemory, type MemoryItem } from "./memory";

/** One memory in a side panel, with its deletion behind a confirmation. */
export function MemoryDrawer({
  memory,
  onClose,
  onDeleted,
  meta,
  extra,
}: {
  memory: MemoryItem;
  onClose: () => void;
  onDeleted: (id: string) => void;
  meta?: ReactNode;
  extra?: ReactNode;
}) {
  const { t, lang } = useLang();
  const [confirm, setConfirm] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    setError("");
    setConfirm(false);
  }, [memory.id]);

  const remove = async () => {
    setBusy(true);
    try {
      await deleteMemory(memory.id);
      setConfirm(false);
      onDeleted(memory.id);
      onClose();
    } catch (err) {
      setConfirm(false);
      setError(failureText(err, t("La suppression a échoué. Réessayez.", "The deletion failed. Please try again.")));
    } finally {
      setBusy(false);
    }
  };

  const tags = tagsOf(memory.tags);
  return (
    <Drawer title={memory.project ? memory.project : t("Souvenir", "Memory")} onClose={onClose}>
      <div className="md-meta">
        <Badge>{typeLabel(memoryType(memory.type), lang)}</Badge>
        <span className="md-time">{relativeTime(memory.created_at, Date.now(), lang)}</span>
        <ImportanceDots n={importanceDots(memory.importance)} />
        {meta ? <span className="md-extra">{meta}</span> : null}
      </div>
      <p className="md-text">{memory.content}</p>
      {tags.length > 0 ? (
        <div className="md-tags">
          {tags.map((tag) => (
            <Badge key={tag} tone="muted">
              {tag}
            </Badge>
          ))}
        </div>
      ) : null}
      {error ? <ErrorBox message={error} /> : null}
      <div className="md-actions">
        {extra}
        <Button variant="danger" onClick={() => setConfirm(true)}>
          {t("Supprimer", "Delete")}
        </Button>
      </div>
      {confirm ? (
        <ConfirmDialog
          title={t("Supprimer ce souvenir ?", "Delete this memory?")}
          text={t("Il disparaîtra pour toutes vos IA. Cette action est définitive.", "It will disappear for all your AIs. This action is permanent.")}
          confirmLabel={t("Supprimer", "Delete")}
          busy={busy}
          onConfirm={() => void remove()}
          onCancel={() => setConfirm(false)}
        />
      ) : null}
    </Drawer>
  );
}
