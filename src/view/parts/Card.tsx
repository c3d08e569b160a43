import type { ReactNode } from "react";

export function Card({ kind, children }: { kind: "success" | "recovery"; children: ReactNode }) {
  return <article className={`activation-card ${kind}-card`}>{children}</article>;
}
