import { Component, type ErrorInfo, type ReactNode } from "react";

function ErrorPage({ title, children, button, onButton }: { title: string; children: ReactNode; button: string; onButton: () => void }) {
  return (
    <div className="app-error-page" lang="fr">
      <div className="app-error-box">
        <h1>{title}</h1>
        <p>{children}</p>
        <button type="button" className="k-btn k-btn-primary" onClick={onButton}>
          {button}
        </button>
      </div>
    </div>
  );
}

/** Catches a failed screen (or, with `global`, the whole page) and offers to draw it again. */
export class ErrorBoundary extends Component<{ children: ReactNode; global?: boolean }, { failed: boolean; round: number }> {
  state = { failed: false, round: 0 };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("dashboard:", error, info.componentStack);
  }

  private retry = () => this.setState((s) => ({ failed: false, round: s.round + 1 }));

  render() {
    if (!this.state.failed) return <ReactKeyed round={this.state.round}>{this.props.children}</ReactKeyed>;
    if (this.props.global) {
      return (
        <ErrorPage title="Olmex n’a pas pu démarrer" button="Réessayer" onButton={this.retry}>
          Vos souvenirs ne sont pas touchés. Fermez puis rouvrez l’application ; si cela persiste, lancez <code>olmex-core doctor</code> dans un terminal.
        </ErrorPage>
      );
    }
    return (
      <ErrorPage title="Quelque chose s’est mal passé" button="Réessayer" onButton={this.retry}>
        L’interface a rencontré une erreur. Vos souvenirs ne sont pas touchés : ils sont dans votre dossier Olmex.
      </ErrorPage>
    );
  }
}

function ReactKeyed({ round, children }: { round: number; children: ReactNode }) {
  return <div key={round} className="contents">{children}</div>;
}

export function NotFound() {
  return (
    <ErrorPage title="Page introuvable" button="Retour au tableau de bord" onButton={() => window.location.assign("/")}>
      Cette vue n’existe pas dans l’application.
    </ErrorPage>
  );
}
