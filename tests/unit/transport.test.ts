import { afterEach, describe, expect, it, vi } from "vitest";
import { webkitHost } from "../../src/host/transport";

function installHandler(reply: (message: string) => Promise<unknown>) {
  const postMessage = vi.fn(reply);
  (globalThis as { webkit?: unknown }).webkit = { messageHandlers: { kestrune: { postMessage } } };
  return postMessage;
}

afterEach(() => {
  delete (globalThis as { webkit?: unknown }).webkit;
});

const outcome = (promise: Promise<unknown>) =>
  promise.then(
    (value) => ({ value }),
    (error: unknown) => ({ error: error instanceof Error ? `Error: ${error.message}` : error }),
  );

describe("host transport", () => {
  it("posts one JSON text per call", async () => {
    const post = installHandler(async () => '{"ok":null}');
    await webkitHost.invoke("downloader_preflight_installation", { destination: "/g" });
    await webkitHost.openFolderDialog({ directory: true, multiple: false, title: "Elegí la carpeta de Kestrune" });
    expect(post.mock.calls.map(([message]): unknown => JSON.parse(message))).toEqual([
      { type: "invoke", command: "downloader_preflight_installation", args: { destination: "/g" } },
      { type: "pickFolder", title: "Elegí la carpeta de Kestrune" },
    ]);
  });

  it.each<[string, () => Promise<unknown>, unknown]>([
    ["an answer", async () => '{"ok":{"status":"CONFIRMED"}}', { value: { status: "CONFIRMED" } }],
    ["a null answer", async () => '{"ok":null}', { value: null }],
    ["a rejection, handed on as given", async () => '{"error":"DOWNLOAD_API_UNAVAILABLE"}', { error: "DOWNLOAD_API_UNAVAILABLE" }],
    ["a reply that is no JSON", async () => "{ok", { error: "Error: DOWNLOADER_UNAVAILABLE" }],
    ["a reply of another shape", async () => '["ok"]', { error: "Error: DOWNLOADER_UNAVAILABLE" }],
    ["a reply that is no text", async () => ({ ok: 1 }), { error: "Error: DOWNLOADER_UNAVAILABLE" }],
    ["a failed post", async () => Promise.reject(new Error("DOWNLOAD_LOCAL_IO_FAILED")), { error: "Error: DOWNLOAD_LOCAL_IO_FAILED" }],
  ])("takes %s", async (_label, reply, expected) => {
    installHandler(reply);
    expect(await outcome(webkitHost.invoke("downloader_installation_state", {}))).toEqual(expected);
  });

  it("fails every call when the page has no host", async () => {
    expect(await outcome(webkitHost.invoke("downloader_installation_state", {}))).toEqual({
      error: "Error: DOWNLOADER_UNAVAILABLE",
    });
  });
});
