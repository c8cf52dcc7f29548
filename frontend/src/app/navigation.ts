// Deep links can arrive before React has mounted the router; the holder keeps the last target and
// hands it over as soon as the router's navigate is known.
export type NavigateTo = (to: string) => void;

export interface NavigateHolder {
  /** The function handed to code that starts before the router exists. */
  readonly navigate: NavigateTo;
  /** Called by the router's side once it can navigate; returns the detach function. */
  attach(navigate: NavigateTo): () => void;
}

export function createNavigateHolder(): NavigateHolder {
  let target: NavigateTo | null = null;
  let pending: string | null = null;
  return {
    navigate(to) {
      if (target === null) {
        pending = to;
      } else {
        target(to);
      }
    },
    attach(navigate) {
      target = navigate;
      if (pending !== null) {
        const to = pending;
        pending = null;
        navigate(to);
      }
      return () => {
        if (target === navigate) {
          target = null;
        }
      };
    },
  };
}
