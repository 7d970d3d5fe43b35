// Find in a terminal's scrollback: a small bar over the terminal. Enter and
// Shift+Enter go to the next and previous match, Escape closes it and gives
// the keys back to the terminal.
import { SearchAddon } from "@xterm/addon-search";
import { h } from "./dom.js";

// Past this many matches the addon stops counting (and highlighting).
const highlightLimit = 1000;

const decorations = {
  dark: { matchBackground: "#5a4a1a", matchBorder: "#8a7430", matchOverviewRuler: "#c9a227",
    activeMatchBackground: "#b8860b", activeMatchBorder: "#ffd54f", activeMatchColorOverviewRuler: "#ffd54f" },
  light: { matchBackground: "#fff0b3", matchBorder: "#e0c060", matchOverviewRuler: "#c9a227",
    activeMatchBackground: "#ffc94d", activeMatchBorder: "#b8860b", activeMatchColorOverviewRuler: "#b8860b" },
};

export function matchCountText({ resultIndex, resultCount }) {
  if (resultCount === 0) return "No results";
  if (resultIndex < 0) return resultCount >= highlightLimit ? `More than ${highlightLimit}` : `${resultCount} found`;
  return `${resultIndex + 1} of ${resultCount}`;
}

export class TerminalSearch {
  // host: the positioned element the bar sits in, over the terminal; theme(): "dark" | "light".
  constructor(term, host, theme) {
    this.term = term;
    this.host = host;
    this.theme = theme;
    this.addon = new SearchAddon({ highlightLimit });
    term.loadAddon(this.addon);
    this.bar = null;
    this.addon.onDidChangeResults((r) => this.showCount(r));
  }

  get isOpen() {
    return !!this.bar && !this.bar.hidden;
  }

  options(incremental) {
    return { incremental, caseSensitive: false, decorations: decorations[this.theme()] || decorations.dark };
  }

  build() {
    this.input = h("input", {
      class: "terminal-search-input", type: "search", autocomplete: "off", spellcheck: "false",
      placeholder: "Find", "aria-label": "Find in the terminal",
    });
    this.count = h("span", { class: "terminal-search-count muted small", role: "status", "aria-live": "polite" });
    const prev = h("button", { type: "button", class: "ghost terminal-search-prev", title: "Previous match (Shift+Enter)", "aria-label": "Previous match" }, "↑");
    const next = h("button", { type: "button", class: "ghost terminal-search-next", title: "Next match (Enter)", "aria-label": "Next match" }, "↓");
    const close = h("button", { type: "button", class: "ghost terminal-search-close", title: "Close (Escape)", "aria-label": "Close the search" }, "×");
    this.bar = h("div", { class: "terminal-search", role: "search", hidden: true }, this.input, this.count, prev, next, close);
    this.input.addEventListener("input", () => this.find(true, false));
    this.input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") this.find(false, e.shiftKey);
      else if (e.key === "Escape") this.close();
      else return;
      e.preventDefault();
      e.stopPropagation();
    });
    prev.addEventListener("click", () => this.find(false, true));
    next.addEventListener("click", () => this.find(false, false));
    close.addEventListener("click", () => this.close());
    // The bar sits inside xterm's element: its clicks, wheel and menu stay
    // off xterm's selection, scrolling and focus handling.
    for (const type of ["mousedown", "mouseup", "pointerdown", "click", "dblclick", "wheel", "contextmenu", "touchstart"]) {
      this.bar.addEventListener(type, (e) => e.stopPropagation());
    }
    this.host.append(this.bar);
  }

  open() {
    if (!this.bar) this.build();
    this.bar.hidden = false;
    // What the user had selected is the likeliest thing to look for.
    const selected = this.term.getSelection();
    if (selected && !selected.includes("\n") && selected.length <= 200) this.input.value = selected;
    this.input.focus();
    this.input.select();
    if (this.input.value) this.find(true, false);
  }

  find(incremental, backwards) {
    const text = this.input.value;
    if (!text) {
      this.addon.clearDecorations();
      this.term.clearSelection();
      this.count.textContent = "";
      return false;
    }
    const found = backwards ? this.addon.findPrevious(text, this.options(false)) : this.addon.findNext(text, this.options(incremental));
    if (!found) this.count.textContent = "No results";
    return found;
  }

  showCount(r) {
    if (this.isOpen && this.input.value) this.count.textContent = matchCountText(r);
  }

  close() {
    if (!this.bar) return;
    this.bar.hidden = true;
    // Clearing the highlights clears the selection too: the match found
    // stays selected, ready to copy.
    const at = this.term.getSelectionPosition();
    this.addon.clearDecorations();
    if (at) this.term.select(at.start.x, at.start.y, (at.end.y - at.start.y) * this.term.cols + at.end.x - at.start.x);
    this.term.focus();
  }

  dispose() {
    this.bar?.remove();
  }
}
