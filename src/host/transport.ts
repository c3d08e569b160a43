// The page's one link to the native host that shows it.
//
// The desktop window registers a script message handler with reply named
// "kestrune". Every request is posted to it as one JSON text and answered with
// one JSON text, {"ok": value} or {"error": value}. Events travel the other
// way: the host dispatches a DOM CustomEvent named "kestrune:host-event" on
// `document`, whose `detail` is the JSON text {"event": name, "payload": value}.
// The host emits events and answers through one ordered queue, so an event the
// host sent before an answer reaches its listeners before that answer's
// promise settles.

export const HOST_HANDLER = "kestrune";
export const HOST_EVENT = "kestrune:host-event";

export interface HostEventRecord {
  payload: unknown;
}

export interface FolderDialogOptions {
  directory: true;
  multiple: false;
  title: string;
}

/** What the page needs of the host: commands by name, event subscription, the folder dialog. */
export interface HostAdapter {
  readonly invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  readonly listen: (event: string, handler: (record: HostEventRecord) => void) => Promise<() => void>;
  readonly openFolderDialog: (options: FolderDialogOptions) => Promise<unknown>;
}

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  // What the web view puts into the page: its script message handlers, by name.
  var webkit: { messageHandlers?: Partial<Record<string, MessageHandler>> } | undefined;
}

type Request =
  | { type: "invoke"; command: string; args: Record<string, unknown> }
  | { type: "pickFolder"; title: string };

// A failure of the transport itself; its message is a code the page shows.
const UNAVAILABLE = "DOWNLOADER_UNAVAILABLE";

function handler(): MessageHandler | undefined {
  return globalThis.webkit?.messageHandlers?.[HOST_HANDLER];
}

async function post(request: Request): Promise<unknown> {
  const target = handler();
  if (!target) throw new Error(UNAVAILABLE);
  const reply = await target.postMessage(JSON.stringify(request));
  let answer: unknown;
  try {
    answer = typeof reply === "string" ? JSON.parse(reply) : undefined;
  } catch {
    answer = undefined;
  }
  if (typeof answer === "object" && answer !== null && !Array.isArray(answer)) {
    if ("ok" in answer) return answer.ok;
    // The rejection value is handed on as the host gave it (normally an error-code text).
    if ("error" in answer) throw answer.error;
  }
  throw new Error(UNAVAILABLE);
}

type Listener = (record: HostEventRecord) => void;
const listeners = new Map<string, Set<Listener>>();
let receiving = false;

function receive(event: Event): void {
  const detail: unknown = event instanceof CustomEvent ? event.detail : undefined;
  let message: unknown;
  try {
    message = typeof detail === "string" ? JSON.parse(detail) : undefined;
  } catch {
    return;
  }
  if (typeof message !== "object" || message === null || !("event" in message)) return;
  const name = message.event;
  const payload = "payload" in message ? message.payload : undefined;
  if (typeof name !== "string") return;
  for (const listener of [...(listeners.get(name) ?? [])]) {
    try {
      listener({ payload });
    } catch {
      // One listener's fault never stops delivery to the others.
    }
  }
}

export const webkitHost: HostAdapter = {
  invoke: (command, args) => post({ type: "invoke", command, args }),

  listen: async (event, listener) => {
    if (!receiving) {
      document.addEventListener(HOST_EVENT, receive);
      receiving = true;
    }
    const wrapped: Listener = (record) => listener(record);
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(wrapped);
    return () => {
      listeners.get(event)?.delete(wrapped);
    };
  },

  openFolderDialog: (options) => post({ type: "pickFolder", title: options.title }),
};
