import { errorMessage } from "../../messages/messages";
import { Icon } from "./Icon";

export function ErrorBanner({ code }: { code?: string }) {
  if (!code) return null;
  return (
    <div className="error-banner" role="alert">
      <Icon name="error" className="icon-alert" />
      <span>{errorMessage(code)}</span>
    </div>
  );
}
