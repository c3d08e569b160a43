import type { DownloaderBridge } from "../../src/bridge/bridge";
import type { TransferProgress } from "../../src/bridge/types";

type Method = keyof DownloaderBridge;
type Outcome = { value: unknown } | { error: unknown } | { held: Deferred };

export interface Deferred {
  promise: Promise<unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export function deferred(): Deferred {
  let resolve!: (value: unknown) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<unknown>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * A bridge whose answers a test scripts in advance, method by method, in
 * order. Every call is recorded; a call nobody scripted is recorded too and
 * fails, so a test can assert that none happened.
 */
export class FakeBridge {
  readonly calls: [Method, ...unknown[]][] = [];
  readonly unscripted: Method[] = [];
  private readonly script = new Map<Method, Outcome[]>();
  progressHandler: ((progress: TransferProgress) => void) | undefined;
  unsubscribed = 0;

  answer(method: Method, value: unknown): this {
    return this.push(method, { value });
  }

  fail(method: Method, error: unknown): this {
    return this.push(method, { error });
  }

  /** The next call of `method` waits until the test settles the returned deferred. */
  hold(method: Method): Deferred {
    const held = deferred();
    this.push(method, { held });
    return held;
  }

  emit(progress: TransferProgress): void {
    this.progressHandler?.(progress);
  }

  private push(method: Method, outcome: Outcome): this {
    const queue = this.script.get(method) ?? [];
    queue.push(outcome);
    this.script.set(method, queue);
    return this;
  }

  private next(method: Method, args: unknown[]): Promise<unknown> {
    this.calls.push([method, ...args]);
    const outcome = this.script.get(method)?.shift();
    if (!outcome) {
      this.unscripted.push(method);
      return Promise.reject(new Error(`unscripted call of ${method}`));
    }
    if ("held" in outcome) return outcome.held.promise;
    return "value" in outcome ? Promise.resolve(outcome.value) : Promise.reject(outcome.error);
  }

  readonly bridge: DownloaderBridge = new Proxy({} as DownloaderBridge, {
    get: (_target, property: string) => {
      const method = property as Method;
      if (method === "subscribeTransferProgress") {
        return async (handler: (progress: TransferProgress) => void) => {
          await this.next(method, []);
          this.progressHandler = handler;
          return () => {
            this.unsubscribed += 1;
            this.progressHandler = undefined;
          };
        };
      }
      return (...args: unknown[]) => this.next(method, args);
    },
  });

  methods(): Method[] {
    return this.calls.map(([method]) => method);
  }
}
