import type { DownloaderController } from "../controller/controller";
import type { StateOf, ViewPhase } from "../controller/state";

/** What a card of one or more phases draws from: the state of that phase, and the actions. */
export interface CardProps<P extends ViewPhase> {
  state: StateOf<P>;
  controller: DownloaderController;
}
