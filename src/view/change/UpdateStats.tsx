import type { UpdateAvailable } from "../../bridge/types";
import { formatCount } from "../../messages/format";
import { LabelValue } from "../parts/LabelValue";

export function UpdateStats({ update }: { update: UpdateAvailable }) {
  return (
    <LabelValue
      className="rights-grid update-stats"
      items={[
        ["Nuevos", formatCount(update.newFiles)],
        ["Modificados", formatCount(update.modifiedFiles)],
        ["Retirados", formatCount(update.deletedFiles)],
      ]}
    />
  );
}
