// Which renderer draws a terminal: the GPU (xterm's WebGL addon) when the
// user wants it and the browser can, else xterm's own DOM renderer. Both
// draw from the same buffer, so switching, or falling back when the GPU
// context is lost, keeps every line.
import { WebglAddon } from "@xterm/addon-webgl";
import { getSetting, keys } from "./settings.js";

export const rendererChoices = [
  { value: "webgl", label: "GPU (WebGL)" },
  { value: "dom", label: "Standard" },
];

export function chosenRenderer() {
  return getSetting(keys.renderer) === "dom" ? "dom" : "webgl";
}

export class TerminalRenderer {
  // onChange(kind, why): told of every switch; why says what failed, if anything.
  constructor(term, onChange = () => {}) {
    this.term = term;
    this.onChange = onChange;
    this.addon = null;
    this.kind = "dom";
    this.failure = "";
  }

  // Call after term.open: the addon needs the terminal's element.
  use(kind) {
    if (kind === "webgl" && !this.addon) this.startWebgl();
    else if (kind !== "webgl" && this.addon) this.stopWebgl("");
  }

  startWebgl() {
    let addon;
    try {
      addon = new WebglAddon();
      this.term.loadAddon(addon);
    } catch (err) {
      // No WebGL2 here (a blocked GPU, a browser without it): the DOM
      // renderer, which xterm still has, goes on drawing.
      try {
        addon?.dispose();
      } catch {
        // Half made: nothing of it draws.
      }
      this.failure = `WebGL is not available: ${err?.message || err}`;
      this.set("dom");
      return;
    }
    addon.onContextLoss(() => {
      if (this.addon === addon) this.stopWebgl("the GPU context was lost");
    });
    this.addon = addon;
    this.failure = "";
    this.set("webgl");
  }

  stopWebgl(why) {
    const addon = this.addon;
    this.addon = null;
    try {
      addon?.dispose();
    } catch {
      // A lost context may fail to free what it held; the DOM renderer is back either way.
    }
    this.failure = why;
    this.set("dom");
  }

  set(kind) {
    this.kind = kind;
    this.term.refresh(0, this.term.rows - 1);
    this.onChange(kind, this.failure);
  }

  dispose() {
    this.addon = null;
  }
}
