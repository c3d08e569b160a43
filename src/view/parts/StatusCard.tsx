import { BusyFrame } from "./BusyFrame";

export function StatusCard({ title, description }: { title: string; description?: string }) {
  return (
    <BusyFrame icon="sync" kicker="PROCESANDO" copyClass="status-copy">
      <h2>{title}</h2>
      <p>{description ?? ""}</p>
    </BusyFrame>
  );
}
