import { useCallback, useEffect, useRef, useState } from "react";
import { engineCall, failureText, latestGate, seg } from "../../lib/api";
import { useLang } from "../../lib/lang";
import { Badge, Button, CopyBox, ErrorBox, PageHeader, Section, Spinner, useCopied } from "../../kit/kit";
import { useFrame } from "../../frame/context";

export interface Client {
  id: string;
  label: string;
  config_path?: string;
  present?: boolean;
  connected?: boolean;
  target?: string | null;
  writable?: boolean;
  snippet?: string;
}

export function connectPath(id: string): string {
  return `/clients/${seg(id)}/connect`;
}

/** The client list of one variant, with one write at a time per client. */
function useClients(cloud: boolean) {
  const { t } = useLang();
  const [clients, setClients] = useState<Client[] | null>(null);
  const [error, setError] = useState("");
  const [writing, setWriting] = useState<Record<string, boolean>>({});
  const [writeError, setWriteError] = useState<Record<string, string>>({});
  const gate = useRef(latestGate());

  const load = useCallback(async () => {
    const me = gate.current.begin();
    setError("");
    try {
      const r = await engineCall<{ clients?: Client[] }>(cloud ? "/clients?target=cloud" : "/clients");
      if (gate.current.isCurrent(me)) setClients(Array.isArray(r?.clients) ? r.clients : []);
    } catch (err) {
      if (gate.current.isCurrent(me)) setError(failureText(err, t("Le moteur ne répond pas.", "The engine isn't answering.")));
    }
  }, [cloud, t]);

  useEffect(() => {
    void load();
    const g = gate.current;
    return () => g.cancel();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cloud]);

  const connect = async (id: string) => {
    if (writing[id]) return;
    setWriting((w) => ({ ...w, [id]: true }));
    setWriteError((e) => ({ ...e, [id]: "" }));
    try {
      await engineCall(connectPath(id), cloud ? { method: "POST", body: { target: "cloud" } } : { method: "POST" });
      await load();
    } catch (err) {
      setWriteError((e) => ({ ...e, [id]: failureText(err, t("La configuration n'a pas pu être écrite.", "The configuration could not be written.")) }));
    } finally {
      setWriting((w) => ({ ...w, [id]: false }));
    }
  };

  return { clients, error, load, connect, writing, writeError };
}

function ClientBadge({ c, cloud }: { c: Client; cloud: boolean }) {
  const { t } = useLang();
  if (cloud) {
    if (c.target === "cloud") return <Badge>{t("✓ Branché sur le compte", "✓ Connected to the account")}</Badge>;
    if (c.target === "local") return <Badge tone="muted">{t("Branché sur cet ordinateur", "Connected to this computer")}</Badge>;
  } else if (c.connected) {
    return <Badge>{t("✓ Connecté", "✓ Connected")}</Badge>;
  }
  if (c.present) return <Badge>{t("À connecter", "Not connected yet")}</Badge>;
  return <Badge tone="muted">{t("Non détecté", "Not detected")}</Badge>;
}

function Manual({ snippet }: { snippet: string }) {
  const { t } = useLang();
  return (
    <details className="cn-manual">
      <summary>{t("Configurer à la main", "Configure manually")}</summary>
      <CopyBox label={t("À coller dans la configuration de l'IA", "Paste this into your AI's configuration")} value={snippet} />
    </details>
  );
}

export function Setup() {
  const f = useFrame();
  return f.mode === "cloud" ? <HostedSetup /> : <LocalSetup />;
}

function LocalSetup() {
  const { t } = useLang();
  const { clients, error, load, connect, writing, writeError } = useClients(false);
  return (
    <div className="cn-page">
      <PageHeader
        title={t("Connecter une IA", "Connect an AI")}
        lead={t(
          "Olmex se branche à vos assistants par MCP. Un clic suffit : l'application écrit la configuration, et votre mémoire reste sur cet ordinateur.",
          "Olmex plugs into your assistants over MCP. One click is enough: the app writes the configuration, and your memory stays on this computer.",
        )}
      />
      {error ? (
        <ErrorBox message={error} onRetry={() => void load()} />
      ) : clients === null ? (
        <Spinner label={t("Recherche des IA installées…", "Looking for installed AIs…")} />
      ) : (
        <>
          <div className="cn-list">
            {clients.map((c) => (
              <div key={c.id} className="k-card cn-card" data-client={c.id}>
                <div className="cn-card-head">
                  <strong>{c.label}</strong>
                  <ClientBadge c={c} cloud={false} />
                </div>
                {c.config_path ? <code className="cn-path">{c.config_path}</code> : null}
                <div className="cn-actions">
                  <Button variant={c.connected ? "secondary" : "primary"} disabled={!!writing[c.id]} onClick={() => void connect(c.id)}>
                    {writing[c.id] ? t("Écriture…", "Writing…") : c.connected ? t("Réécrire la configuration", "Rewrite the configuration") : t("Connecter", "Connect")}
                  </Button>
                </div>
                {writeError[c.id] ? <ErrorBox message={writeError[c.id]} /> : null}
                {!c.present && c.snippet ? <Manual snippet={c.snippet} /> : null}
              </div>
            ))}
          </div>
          {clients.length === 0 ? (
            <Section
              title={t("Aucune IA détectée", "No AI detected")}
              lead={t("Installez Claude Desktop, Claude Code, Cursor ou VS Code, puis revenez ici.", "Install Claude Desktop, Claude Code, Cursor or VS Code, then come back here.")}
            />
          ) : null}
        </>
      )}
      <Section
        title={t("Après la connexion", "After connecting")}
        lead={t(
          "Redémarrez l'assistant. Il verra une mémoire nommée « olmex » avec ses 20 outils : il peut écrire ce qu'il apprend et retrouver ce que vous lui avez déjà dit.",
          "Restart the assistant. It will see a memory called “olmex” with its 20 tools: it can save what it learns and find what you already told it.",
        )}
      />
    </div>
  );
}

function HostedSetup() {
  const { t } = useLang();
  // One address for the whole screen: the engine's, the one it writes into configurations.
  const { mcpUrl } = useFrame();
  const { clients, error, load, connect, writing, writeError } = useClients(true);
  const [copied, copy] = useCopied(1500);
  const signIn = t("connectez-vous avec votre identifiant Olmex (pas votre e-mail).", "sign in with your Olmex username (not your e-mail).");
  const byId = (id: string) => clients?.find((c) => c.id === id);
  const code = byId("claude-code");

  const editorCard = (id: string, name: string) => {
    const c = byId(id);
    return (
      <div key={id} className="k-card cn-card" data-client={id}>
        <div className="cn-card-head">
          <strong>{name}</strong>
          {c ? <ClientBadge c={c} cloud /> : null}
        </div>
        {c?.config_path ? <code className="cn-path">{c.config_path}</code> : null}
        <div className="cn-actions">
          <Button variant={c?.target === "cloud" ? "secondary" : "primary"} disabled={!c || !!writing[id]} onClick={() => void connect(id)}>
            {writing[id] ? t("Écriture…", "Writing…") : c?.target === "cloud" ? t("Réécrire la configuration", "Rewrite the configuration") : t("Brancher sur le compte", "Connect to the account")}
          </Button>
        </div>
        {writeError[id] ? <ErrorBox message={writeError[id]} /> : null}
        <p className="cn-note">
          {t(`Relancez ${name}. À la première utilisation, il ouvre la connexion Olmex : `, `Restart ${name}. On first use, it opens the Olmex sign-in: `)}
          {signIn}
        </p>
        {c?.snippet ? <Manual snippet={c.snippet} /> : null}
      </div>
    );
  };

  return (
    <div className="cn-page">
      <PageHeader
        title={t("Connecter une IA", "Connect an AI")}
        lead={t(
          "Vos IA se branchent sur votre compte Olmex Cloud, à cette adresse. À la connexion, elles vous demandent votre identifiant Olmex (pas votre e-mail).",
          "Your AIs plug into your Olmex Cloud account, at this address. When connecting, they ask for your Olmex username (not your e-mail).",
        )}
      />
      <CopyBox label={t("Serveur MCP du compte", "Account MCP server")} value={mcpUrl} />
      {error ? <ErrorBox message={error} onRetry={() => void load()} /> : clients === null ? <Spinner label={t("Recherche des IA installées…", "Looking for installed AIs…")} /> : null}
      <div className="cn-list">
        <div className="k-card cn-card">
          <div className="cn-card-head">
            <strong>Claude Desktop</strong>
            <span className="cn-sub">{t("Connecteur personnalisé, ajouté dans Claude", "Custom connector, added in Claude")}</span>
          </div>
          <ol className="cn-steps">
            <li>{t("Dans Claude, ouvrez Réglages → Connecteurs, puis « Ajouter un connecteur personnalisé ».", "In Claude, open Settings → Connectors, then “Add custom connector”.")}</li>
            <li>
              {t("Nom : Olmex. URL : ", "Name: Olmex. URL: ")}
              <code>{mcpUrl}</code>
              {t(" (bouton « Copier l'adresse »).", " (“Copy the address” button).")}
            </li>
            <li>
              {t("Cliquez sur Ajouter puis sur Connecter, et ", "Click Add, then Connect, and ")}
              {signIn}
            </li>
          </ol>
          <Button onClick={() => void copy(mcpUrl)}>{copied ? t("Adresse copiée", "Address copied") : t("Copier l'adresse", "Copy the address")}</Button>
          <p className="cn-note">
            {t(
              "Vous ne trouvez pas « Connecteurs » ? Ouvrez « Personnaliser » ou tapez « connecteurs » dans la recherche de Claude. L'offre gratuite de Claude accepte un connecteur personnalisé.",
              "Can't find “Connectors”? Open “Customize” or type “connectors” in Claude's search. Claude's free plan allows one custom connector.",
            )}
          </p>
        </div>
        <div className="k-card cn-card" data-client="claude-code">
          <div className="cn-card-head">
            <strong>Claude Code</strong>
            <span className="cn-sub">{t("Une commande dans le terminal", "One command in the terminal")}</span>
            {code ? <ClientBadge c={code} cloud /> : null}
          </div>
          {code?.target === "local" ? (
            <CopyBox label={t("D'abord, retirer le branchement sur cet ordinateur", "First, remove the link to this computer")} value="claude mcp remove --scope user olmex" />
          ) : null}
          <CopyBox label={t("Dans un terminal", "In a terminal")} value={`claude mcp add --transport http --scope user olmex ${mcpUrl}`} />
          <ol className="cn-steps">
            <li>{t("Dans Claude Code, tapez /mcp, choisissez olmex puis Authenticate.", "In Claude Code, type /mcp, pick olmex, then Authenticate.")}</li>
            <li>
              {t("Une page Olmex s'ouvre dans le navigateur : ", "A Olmex page opens in your browser: ")}
              {signIn}
            </li>
            <li>{t("Vérifiez : /mcp affiche « olmex ✔ connected ».", "Check: /mcp shows “olmex ✔ connected”.")}</li>
          </ol>
        </div>
        {editorCard("cursor", "Cursor")}
        {editorCard("vscode", "VS Code")}
      </div>
      <Section
        title={t("Une seule mémoire", "One memory")}
        lead={t(
          "Une IA branchée sur le compte voit la même mémoire que ces écrans, le site et vos autres appareils. Pour revenir à la mémoire de cet ordinateur, changez de mode dans Réglages puis reconnectez l'IA ici.",
          "An AI connected to the account sees the same memory as these screens, the website and your other devices. To go back to this computer's memory, switch mode in Settings, then reconnect the AI here.",
        )}
      />
    </div>
  );
}
