import { useLayoutEffect, useRef, type RefObject } from "react";
import type { ViewState } from "../controller/state";

/** A stretch of the page, top and bottom, in the window's coordinates. */
export interface Span {
  top: number;
  bottom: number;
}

/**
 * How far to scroll `view` so that `wanted` is in sight, moving no more than
 * needed. When it cannot all be in sight, its top is shown (an error banner
 * leads) or, with `keep` "bottom", its bottom (a primary action ends it).
 * The answer is in whole pixels, rounded past the edge being brought in: a
 * scroll area moves by whole pixels, and a fraction dropped would leave that
 * edge cut.
 */
export function scrollOffset(view: Span, wanted: Span, keep: "top" | "bottom"): number {
  const showTop = Math.floor(wanted.top - view.top);
  const showBottom = Math.ceil(wanted.bottom - view.bottom);
  if (wanted.bottom - wanted.top > view.bottom - view.top) return keep === "top" ? showTop : showBottom;
  if (showTop < 0) return showTop;
  if (showBottom > 0) return showBottom;
  return 0;
}

/**
 * Where layout puts `element`, without the shift of its own transform: a
 * primary action lifts under the pointer, and the pointer leaves it as soon
 * as the panel scrolls, so its resting place is the one to bring into sight.
 */
function restingBox(element: Element): Span {
  const box = element.getBoundingClientRect();
  const { transform } = getComputedStyle(element);
  const shift = transform && transform !== "none" ? new DOMMatrixReadOnly(transform).m42 : 0;
  return { top: box.top - shift, bottom: box.bottom - shift };
}

/** The nearest ancestor that scrolls and has something to scroll. */
function scroller(from: Element): HTMLElement | null {
  for (let element = from.parentElement; element; element = element.parentElement) {
    const overflow = getComputedStyle(element).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && element.scrollHeight > element.clientHeight) return element;
  }
  return null;
}

/** What a card leads to: its first primary action that can be pressed, else its heading, else the card. */
function focusTarget(card: HTMLElement): HTMLElement {
  const primary = card.querySelector(".primary-action:enabled");
  if (primary instanceof HTMLElement) return primary;
  const heading = card.querySelector("h2") ?? card;
  // Focusable by script only, so that Tab order stays the buttons'.
  heading.tabIndex = -1;
  return heading;
}

/** Brings the card's error banner and the control to go on with into sight, the banner first. */
function reveal(card: HTMLElement, target: HTMLElement, fresh: boolean): void {
  const container = scroller(card);
  if (!container) return;
  if (fresh) container.scrollTop = 0;
  const banner = card.querySelector(".error-banner");
  const end = restingBox(target);
  // From the banner, or else from the card's top, down to the target.
  const lead = banner ? restingBox(banner) : { top: restingBox(card).top, bottom: end.bottom };
  const box = container.getBoundingClientRect();
  const view = { top: box.top + container.clientTop, bottom: box.top + container.clientTop + container.clientHeight };
  const wanted = { top: Math.min(lead.top, end.top), bottom: Math.max(lead.bottom, end.bottom) };
  container.scrollTop += scrollOffset(view, wanted, banner ? "top" : "bottom");
}

const errorOf = (state: ViewState): string => ("errorCode" in state && state.errorCode) || "";

/**
 * Keeps the card a user meets in sight and in reach. A new card, or a card
 * that comes to show an error, is scrolled within the action panel so that
 * its error banner and its primary action show without the user looking
 * for them. A new card also takes the keyboard focus (its primary action, or
 * its heading), and so does a card showing an error while nothing has it.
 */
export function useCardArrival(panel: RefObject<HTMLElement | null>, state: ViewState): void {
  const shownPhase = useRef<ViewState["phase"] | undefined>(undefined);
  useLayoutEffect(() => {
    const before = shownPhase.current;
    shownPhase.current = state.phase;
    const card = panel.current?.firstElementChild;
    if (before === undefined || !(card instanceof HTMLElement)) return;
    const fresh = before !== state.phase;
    if (!fresh && !errorOf(state)) return;
    const target = focusTarget(card);
    reveal(card, target, fresh);
    // The first card after the start is no answer to anything the user did:
    // the focus stays where the window put it.
    const answer = before !== "BOOTSTRAPPING";
    const lost = !document.activeElement || document.activeElement === document.body;
    if (answer && (fresh || lost)) target.focus({ preventScroll: true });
  }, [panel, state]);
}
