// The service's REST API as the page sees it. Every call settles with an ApiResult and never
// throws: screens decide what a failure means, and an exception from deep inside fetch or a token
// refresh must not take a view down with it.
import { ulid } from "ulid";

export type ApiResult<T> =
  | { readonly ok: true; readonly data: T }
  | { readonly ok: false; readonly error: string; readonly status?: number };

/** The failure of an unwrapped ApiResult, keeping the HTTP status when the service answered. */
export class ApiError extends Error {
  readonly status?: number;

  constructor(message: string, status?: number) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

export function unwrapApiResult<T>(result: ApiResult<T>): T {
  if (result.ok) {
    return result.data;
  }
  throw new ApiError(result.error, result.status);
}

/** An agent record; only the fields the page reads so far are typed, the rest pass through. */
export interface Agent {
  readonly id: string;
  readonly name: string;
  readonly [field: string]: unknown;
}

export type HttpMethod = "GET" | "POST" | "PUT" | "PATCH" | "DELETE";

export interface ApiClient {
  request<T>(method: HttpMethod, path: string, body?: unknown): Promise<ApiResult<T>>;
  getAgent(id: string): Promise<ApiResult<Agent>>;
}

export interface ApiClientOptions {
  /** Origin of the service API, e.g. "https://api.example.com". */
  readonly baseUrl: string;
  /** The signed-in user's identity token, or null when there is none. */
  readonly getToken: () => Promise<string | null>;
  /** Defaults to the global fetch looked up per call, so a fetch installed later is used. */
  readonly fetch?: typeof fetch;
}

/** "cor_" and a ULID: lets a request be followed through the service's logs. */
export function newCorrelationId(): string {
  return `cor_${ulid()}`;
}

/** The API origin for a bare host name from the build settings; a full URL is kept as it is. */
export function apiBaseUrl(host: string): string {
  const base = host.includes("://") ? host : `https://${host}`;
  return base.replace(/\/+$/, "");
}

export function createApiClient(options: ApiClientOptions): ApiClient {
  const baseUrl = options.baseUrl.replace(/\/+$/, "");
  const doFetch: typeof fetch = options.fetch ?? ((input, init) => globalThis.fetch(input, init));

  async function request<T>(method: HttpMethod, path: string, body?: unknown): Promise<ApiResult<T>> {
    try {
      const headers = new Headers({ Accept: "application/json", "x-correlation-id": newCorrelationId() });
      const token = await options.getToken();
      if (token) {
        headers.set("Authorization", `Bearer ${token}`);
      }
      const init: RequestInit = { method, headers };
      if (body !== undefined) {
        headers.set("Content-Type", "application/json");
        init.body = JSON.stringify(body);
      }
      const response = await doFetch(`${baseUrl}${path}`, init);
      const text = await response.text();
      const parsed = parseJson(text);
      if (!response.ok) {
        return { ok: false, error: errorMessage(parsed, response), status: response.status };
      }
      if (text.length === 0) {
        return { ok: true, data: null as T };
      }
      if (parsed === undefined) {
        return { ok: false, error: "the service sent a response that is not JSON", status: response.status };
      }
      return { ok: true, data: parsed as T };
    } catch (error) {
      return { ok: false, error: describe(error) };
    }
  }

  return {
    request,
    async getAgent(id) {
      const result = await request<unknown>("GET", `/agents/${encodeURIComponent(id)}`);
      if (!result.ok) {
        return result;
      }
      if (!isAgent(result.data)) {
        return { ok: false, error: "the service sent an agent record without a name" };
      }
      return { ok: true, data: result.data };
    },
  };
}

function isAgent(value: unknown): value is Agent {
  return typeof value === "object" && value !== null && typeof (value as Agent).name === "string";
}

function parseJson(text: string): unknown {
  if (text.length === 0) {
    return undefined;
  }
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

function errorMessage(body: unknown, response: Response): string {
  if (typeof body === "object" && body !== null) {
    for (const key of ["error", "message", "detail"]) {
      const value = (body as Record<string, unknown>)[key];
      if (typeof value === "string" && value.length > 0) {
        return value;
      }
    }
  }
  return `HTTP ${response.status}${response.statusText ? ` ${response.statusText}` : ""}`;
}

function describe(error: unknown): string {
  if (error instanceof Error) {
    return error.message || error.name;
  }
  return String(error);
}
