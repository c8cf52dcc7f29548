// Page side of the shell's "http" plugin, loaded on demand: a fetch whose request is sent by the
// shell. The answer comes back as a real Response whose body streams chunk by chunk.
import { invoke } from "../ipc";

interface ClientConfig {
  method: string;
  url: string;
  headers: [string, string][];
  data: number[] | null;
}

interface FetchSendResponse {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

// Statuses whose responses have no body by definition; a Response refuses a body for them.
const nullBodyStatuses = new Set([101, 103, 204, 205, 304]);

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("The operation was aborted.", "AbortError");
}

function chunkBytes(chunk: unknown): Uint8Array {
  // Tagged rather than instanceof: the bytes may come from another realm's ArrayBuffer.
  if (Object.prototype.toString.call(chunk) === "[object ArrayBuffer]") {
    return new Uint8Array(chunk as ArrayBuffer);
  }
  if (ArrayBuffer.isView(chunk)) {
    return new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength);
  }
  if (Array.isArray(chunk)) {
    return Uint8Array.from(chunk as number[]);
  }
  throw new TypeError("the shell sent a body chunk that is not bytes");
}

function requestSignal(input: RequestInfo | URL, init?: RequestInit): AbortSignal | undefined {
  if (init?.signal) {
    return init.signal;
  }
  return input instanceof Request ? input.signal : undefined;
}

/** Sends a request through the shell's HTTP client; same contract as the global fetch. */
export async function fetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const signal = requestSignal(input, init);
  if (signal?.aborted) {
    throw abortError(signal);
  }
  // The Request constructor does the normalisation the web view's fetch would (method, header
  // names, the body's content type); the signal is watched here instead of being handed over.
  const request = new Request(input, { ...init, signal: null });
  const body = request.body === null ? null : new Uint8Array(await request.arrayBuffer());
  const clientConfig: ClientConfig = {
    method: request.method,
    url: request.url,
    headers: Array.from(request.headers.entries()),
    data: body === null ? null : Array.from(body),
  };

  const rid = await invoke<number>("plugin:http|fetch", { clientConfig });
  const cancelRequest = () => {
    void invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
  };
  let head: FetchSendResponse;
  if (signal) {
    if (signal.aborted) {
      cancelRequest();
      throw abortError(signal);
    }
    let onAbort: () => void = () => {};
    const aborted = new Promise<never>((_, reject) => {
      onAbort = () => {
        cancelRequest();
        reject(abortError(signal));
      };
      signal.addEventListener("abort", onAbort, { once: true });
    });
    try {
      head = await Promise.race([invoke<FetchSendResponse>("plugin:http|fetch_send", { rid }), aborted]);
    } finally {
      signal.removeEventListener("abort", onAbort);
    }
  } else {
    head = await invoke<FetchSendResponse>("plugin:http|fetch_send", { rid });
  }

  const bodyRid = head.rid;
  let responseBody: ReadableStream<Uint8Array> | null = null;
  if (nullBodyStatuses.has(head.status) || request.method === "HEAD") {
    void invoke("plugin:http|fetch_cancel_body", { rid: bodyRid }).catch(() => {});
  } else {
    responseBody = bodyStream(bodyRid, signal);
  }

  const response = new Response(responseBody, {
    status: head.status,
    statusText: head.statusText,
    headers: head.headers,
  });
  // A constructed Response has an empty url; callers expect the final one after redirects.
  Object.defineProperty(response, "url", { value: head.url });
  return response;
}

function bodyStream(rid: number, signal: AbortSignal | undefined): ReadableStream<Uint8Array> {
  let finished = false;
  const cancelBody = () => {
    if (!finished) {
      finished = true;
      void invoke("plugin:http|fetch_cancel_body", { rid }).catch(() => {});
    }
  };
  let onAbort: (() => void) | undefined;
  const stopWatching = () => {
    if (signal && onAbort) {
      signal.removeEventListener("abort", onAbort);
    }
  };
  return new ReadableStream<Uint8Array>({
    start(controller) {
      if (signal) {
        onAbort = () => {
          cancelBody();
          controller.error(abortError(signal));
        };
        signal.addEventListener("abort", onAbort, { once: true });
      }
    },
    async pull(controller) {
      if (finished) {
        return;
      }
      let chunk: Uint8Array;
      try {
        chunk = chunkBytes(await invoke<unknown>("plugin:http|fetch_read_body", { rid }));
      } catch (error) {
        finished = true;
        stopWatching();
        controller.error(error);
        return;
      }
      if (finished) {
        return;
      }
      if (chunk.byteLength === 0) {
        finished = true;
        stopWatching();
        controller.close();
        return;
      }
      controller.enqueue(chunk);
    },
    cancel() {
      stopWatching();
      cancelBody();
    },
  });
}
