import { Component, type ErrorInfo, type ReactNode } from "react";

interface CrashBoundaryState {
  readonly error: Error | null;
}

/** Last line of defence: a render error anywhere below shows a notice instead of a blank window. */
export class CrashBoundary extends Component<{ readonly children: ReactNode }, CrashBoundaryState> {
  override state: CrashBoundaryState = { error: null };

  static getDerivedStateFromError(error: unknown): CrashBoundaryState {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("[crash] the page failed to render", error, info.componentStack);
  }

  override render() {
    if (this.state.error === null) {
      return this.props.children;
    }
    return (
      <main className="crash" role="alert">
        <h1>Something went wrong</h1>
        <p>Vonu ran into a problem and cannot show this view.</p>
        <button type="button" onClick={() => window.location.reload()}>
          Reload
        </button>
      </main>
    );
  }
}
