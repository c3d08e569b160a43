import type { FolderAnswer, HostReply, HostRequest } from "./relay";

type Answer = { reply: HostReply } | "hold";

/** A host that answers the page from a script, command by command, in order; for page-only tests. */
export class ScriptedHost {
  private readonly answers = new Map<string, Answer[]>();
  readonly folders: FolderAnswer[] = [];
  readonly commands: string[] = [];

  ok(command: string, value: unknown): this {
    return this.push(command, { reply: { ok: value } });
  }

  fail(command: string, code: unknown): this {
    return this.push(command, { reply: { error: code } });
  }

  /** The next call of `command` never answers: its busy card stays. */
  hold(command: string): this {
    return this.push(command, "hold");
  }

  private push(command: string, answer: Answer): this {
    const queue = this.answers.get(command) ?? [];
    queue.push(answer);
    this.answers.set(command, queue);
    return this;
  }

  readonly handle = async (request: HostRequest): Promise<HostReply> => {
    if (request.type === "pickFolder") {
      const answer = this.folders.shift();
      if (answer === undefined) return new Promise(() => {});
      return answer !== null && typeof answer === "object" ? { error: "dialog failed" } : { ok: answer };
    }
    this.commands.push(request.command);
    const answer = this.answers.get(request.command)?.shift();
    if (answer === undefined) return { error: `Command ${request.command} not scripted` };
    if (answer === "hold") return new Promise(() => {});
    return answer.reply;
  };
}
