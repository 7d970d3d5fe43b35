// Lets the web client comment on a web preview shown in a frame: the parent
// places pins on anchored elements and asks the user to pick an element,
// which is reported with a selector and, when the page was built in
// development mode, its source location and component. Acts only inside a
// frame, once per document; never throws into the framed page.
;(() => {
  "use strict";

  try {
    if (window.parent === window || window.__zembuPreviewComments) return;
    window.__zembuPreviewComments = true;
  } catch (_) {
    return;
  }

  const MAX_ANCHORS = 100;
  const MAX_LABEL = 120;
  const MAX_OWNERS = 30;
  const HIGHLIGHT = "2px solid #8b5cf6";
  const STACK_LOCATION =
    /(?:https?:\/\/[^\s)]+|file:\/\/[^\s)]+|\/[\w./@-]+|[\w./@-]+\.(?:tsx?|jsx?|vue|svelte)):\d+(?::\d+)?/g;
  const LIBRARY_FRAMES = ["node_modules", "react-dom", "react/cjs", "jsx-dev-runtime", "vite/dist"];
  const BUNDLER_LINES = ["webpack-internal:", "/_next/", "turbopack"];

  const safe = (fn) =>
    function (...args) {
      try {
        return fn.apply(this, args);
      } catch (_) {
        return undefined;
      }
    };

  let picking = false;
  let anchors = [];
  let pinsScheduled = false;
  let highlighted = null;
  let highlightedOutline = "";

  const post = (message) => {
    try {
      window.parent.postMessage({ zembuPreviewComment: 1, pageUrl: window.location.href, ...message }, "*");
    } catch (_) {
      // A parent that is gone cannot be told.
    }
  };

  const matchCount = (selector) => {
    try {
      return document.querySelectorAll(selector).length;
    } catch (_) {
      return 0;
    }
  };

  const find = (selector) => {
    try {
      return document.querySelector(selector);
    } catch (_) {
      return null;
    }
  };

  const selectorFor = (element) => {
    const parts = [];
    for (let node = element; node instanceof Element; node = node.parentElement) {
      if (node.id) {
        const byId = `#${CSS.escape(node.id)}`;
        if (matchCount(byId) === 1) {
          parts.unshift(byId);
          break;
        }
      }
      const testId = node.getAttribute("data-testid");
      if (testId !== null) {
        const byTestId = `[data-testid="${CSS.escape(testId)}"]`;
        if (matchCount(byTestId) === 1) {
          parts.unshift(byTestId);
          break;
        }
      }
      let part = node.tagName.toLowerCase();
      const parent = node.parentElement;
      if (parent) {
        const sameTag = Array.from(parent.children).filter((child) => child.tagName === node.tagName);
        if (sameTag.length > 1) part += `:nth-of-type(${sameTag.indexOf(node) + 1})`;
      }
      parts.unshift(part);
    }
    return parts.join(" > ");
  };

  // Source locations that development builds write onto elements.
  const attributeSource = (node) => {
    const read = (name) => node.getAttribute(name);
    let value = read("data-tsd-source");
    if (value) return value;
    value = read("data-astro-source-file");
    if (value) {
      const location = read("data-astro-source-loc");
      return location ? `${value}:${location}` : value;
    }
    value = read("data-v-inspector");
    if (value) return value;
    value = read("data-insp-path");
    if (value) {
      const withPosition = /^(.*:\d+:\d+):[^:]*$/.exec(value);
      return withPosition ? withPosition[1] : value;
    }
    value = read("data-inspector-relative-path");
    if (value) {
      const line = read("data-inspector-line");
      const column = read("data-inspector-column");
      if (line) value += `:${line}`;
      if (line && column) value += `:${column}`;
      return value;
    }
    value = read("data-source-loc");
    return value || null;
  };

  const scanStack = (text) => {
    if (typeof text !== "string") return null;
    for (const line of text.split("\n")) {
      if (BUNDLER_LINES.some((marker) => line.includes(marker))) continue;
      for (const match of line.matchAll(STACK_LOCATION)) {
        if (!LIBRARY_FRAMES.some((marker) => match[0].includes(marker))) return match[0];
      }
    }
    return null;
  };

  const componentName = (type) => {
    if (!type || (typeof type !== "function" && typeof type !== "object")) return null;
    const named = (value) => (typeof value === "string" && value ? value : null);
    return (
      named(type.displayName) ||
      named(type.name) ||
      (type.render ? named(type.render.displayName) || named(type.render.name) : null)
    );
  };

  const reactFiber = (node) => {
    for (const key of Object.keys(node)) {
      if (key.startsWith("__reactFiber$") || key.startsWith("__reactInternalInstance$")) return node[key];
    }
    return null;
  };

  const reactDetails = (fiber) => {
    let component = null;
    let source = null;
    const stacks = [];
    for (let current = fiber, level = 0; current && level < MAX_OWNERS; current = current._debugOwner, level++) {
      if (!component) component = componentName(current.type);
      const debug = current._debugSource;
      if (!source && debug && debug.fileName && debug.lineNumber) {
        source = `${debug.fileName}:${debug.lineNumber}`;
        if (debug.columnNumber) source += `:${debug.columnNumber}`;
      }
      const stack = current._debugStack;
      if (stack) stacks.push(typeof stack === "string" ? stack : stack.stack);
    }
    for (let i = 0; !source && i < stacks.length; i++) source = scanStack(stacks[i]);
    return { component, source };
  };

  const svelteSource = (node) => {
    const location = node.__svelte_meta && node.__svelte_meta.loc;
    if (!location || !location.file) return null;
    return `${location.file}:${Number(location.line) + 1}:${Number(location.column) + 1}`;
  };

  const vueDetails = (node) => {
    const instance = node.__vueParentComponent;
    if (instance && instance.type) {
      return { file: instance.type.__file || null, name: instance.type.name || instance.type.__name || null };
    }
    const legacy = node.__vue__;
    if (legacy && legacy.$options) return { file: legacy.$options.__file || null, name: legacy.$options.name || null };
    return { file: null, name: null };
  };

  // Source file and component of an element; each kind of finding keeps the
  // value closest to the element.
  const originOf = (element) => {
    const found = { svelte: null, vueFile: null, vueName: null, react: null, reactComponent: null };
    const keep = (key, value) => {
      if (!found[key] && value) found[key] = value;
    };
    const component = () => found.reactComponent || found.vueName || null;
    for (let node = element; node instanceof Element; node = node.parentElement) {
      try {
        keep("svelte", svelteSource(node));
        const vue = vueDetails(node);
        keep("vueFile", vue.file);
        keep("vueName", vue.name);
        const fiber = reactFiber(node);
        if (fiber && !(found.react && found.reactComponent)) {
          const react = reactDetails(fiber);
          keep("react", react.source);
          keep("reactComponent", react.component);
        }
      } catch (_) {
        // Debug data that cannot be read is not there.
      }
      const fromAttribute = attributeSource(node);
      if (fromAttribute) return { source: found.svelte || fromAttribute, component: component() };
    }
    return { source: found.react || found.svelte || found.vueFile || null, component: component() };
  };

  const labelOf = (element) => {
    const aria = element.getAttribute("aria-label");
    if (aria) return aria;
    return (element.textContent || "").replace(/\s+/g, " ").trim().slice(0, MAX_LABEL);
  };

  const clearHighlight = () => {
    if (highlighted) highlighted.style.outline = highlightedOutline;
    highlighted = null;
    highlightedOutline = "";
  };

  const highlight = (element) => {
    if (element === highlighted) return;
    clearHighlight();
    if (!(element instanceof HTMLElement || element instanceof SVGElement)) return;
    highlighted = element;
    highlightedOutline = element.style.outline;
    element.style.outline = HIGHLIGHT;
  };

  const computePins = () => {
    pinsScheduled = false;
    const pins = anchors.map((anchor) => {
      const element = find(anchor.selector);
      if (!element) return { id: anchor.id, visible: false };
      const box = element.getBoundingClientRect();
      const x = box.left + box.width * anchor.offsetX;
      const y = box.top + box.height * anchor.offsetY;
      const visible =
        box.width > 0 && box.height > 0 && x >= 0 && x <= window.innerWidth && y >= 0 && y <= window.innerHeight;
      return { id: anchor.id, visible, x, y };
    });
    post({ type: "pins", pins });
  };

  const schedulePins = () => {
    if (anchors.length === 0 || pinsScheduled) return;
    pinsScheduled = true;
    window.requestAnimationFrame(
      safe(() => {
        try {
          computePins();
        } finally {
          pinsScheduled = false;
        }
      }),
    );
  };

  const fraction = (value) => (typeof value === "number" && Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0.5);

  const configure = (data) => {
    picking = data.picking === true;
    if (!picking) clearHighlight();
    anchors = Array.isArray(data.anchors)
      ? data.anchors
          .filter((anchor) => anchor && typeof anchor.id === "string" && typeof anchor.selector === "string")
          .slice(0, MAX_ANCHORS)
          .map((anchor) => ({
            id: anchor.id,
            selector: anchor.selector,
            offsetX: fraction(anchor.offsetX),
            offsetY: fraction(anchor.offsetY),
          }))
      : [];
    schedulePins();
  };

  const reveal = (data) => {
    if (typeof data.selector === "string") {
      const element = find(data.selector);
      if (element) element.scrollIntoView({ block: "center", inline: "nearest" });
    }
    schedulePins();
  };

  const onMessage = safe((event) => {
    if (event.source !== window.parent) return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.zembuPreviewComment !== 1) return;
    if (data.type === "configure") configure(data);
    else if (data.type === "reveal") reveal(data);
    else if (data.type === "ping") post({ type: "ready" });
  });

  const onPointerMove = safe((event) => {
    if (picking && event.target instanceof Element) highlight(event.target);
  });

  const onClick = safe((event) => {
    if (!picking) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    const element = event.target;
    if (!(element instanceof Element)) return;
    clearHighlight();
    const box = element.getBoundingClientRect();
    const label = labelOf(element);
    const origin = originOf(element);
    post({
      type: "pick",
      selector: selectorFor(element),
      x: event.clientX,
      y: event.clientY,
      offsetX: box.width > 0 ? (event.clientX - box.left) / box.width : 0.5,
      offsetY: box.height > 0 ? (event.clientY - box.top) / box.height : 0.5,
      element: element.tagName.toLowerCase() + (label ? ` \u201c${label}\u201d` : ""),
      source: origin.source,
      component: origin.component,
    });
  });

  try {
    const onChange = safe(schedulePins);
    window.addEventListener("message", onMessage);
    window.addEventListener("pointermove", onPointerMove, true);
    window.addEventListener("click", onClick, true);
    window.addEventListener("scroll", onChange, true);
    window.addEventListener("resize", onChange);
    new MutationObserver(onChange).observe(document, { childList: true, subtree: true });
    post({ type: "ready" });
  } catch (_) {
    // Without its listeners the frame is simply not commentable.
  }
})();
