// Window chrome for the main frame: the drag band, double click to maximize,
// the system context menu rules and the glass style. Runs before the page's
// own scripts; defines no globals and never throws into the page.
;(() => {
  "use strict";

  const INTERACTIVE = 'a,button,input,select,textarea,[role="button"]';
  const EDITABLE = 'input,textarea,[contenteditable]:not([contenteditable="false"])';
  // Client Y below which a press anywhere moves the window.
  const BAND_HEIGHT = 24;
  // Clears the window buttons of the glass window mode.
  const GLASS_INSET = "84px";

  const safe = (fn) =>
    function (...args) {
      try {
        return fn.apply(this, args);
      } catch (_) {
        return undefined;
      }
    };

  const invoke = (name, args) => {
    try {
      return Promise.resolve(window.__ZEMBU_IPC__.invoke(name, args));
    } catch (error) {
      return Promise.reject(error);
    }
  };

  const isElement = (value) => value instanceof Element;

  const inDragRegion = (event) => {
    const target = event.target;
    if (event.button !== 0 || !isElement(target)) return false;
    if (target.closest(INTERACTIVE)) return false;
    return event.clientY < BAND_HEIGHT || target.closest("[data-desktop-drag]") !== null;
  };

  // Client point of the second press of a double click, until its release.
  let doubleClickPoint = null;

  const onMouseDown = safe((event) => {
    if (!inDragRegion(event)) return;
    event.preventDefault();
    if (event.detail === 2) {
      doubleClickPoint = { x: event.clientX, y: event.clientY };
      return;
    }
    doubleClickPoint = null;
    invoke("start_dragging", {}).catch(() => {});
  });

  const onMouseUp = safe((event) => {
    const point = doubleClickPoint;
    doubleClickPoint = null;
    // Only a release exactly where the second press landed counts: a
    // release elsewhere means the pointer moved and the user dragged.
    if (!point || event.detail !== 2 || !inDragRegion(event)) return;
    if (event.clientX !== point.x || event.clientY !== point.y) return;
    invoke("titlebar_double_click", {}).catch(() => {});
  });

  const crossOriginLink = (target) => {
    const link = target.closest("a[href]");
    if (!link) return false;
    try {
      return new URL(link.getAttribute("href"), document.baseURI).origin !== window.location.origin;
    } catch (_) {
      return false;
    }
  };

  const selectedText = () => {
    const selection = window.getSelection();
    return selection ? String(selection).trim() : "";
  };

  // The system menu only where it helps: editing, copying a selection, or
  // opening a link elsewhere. Everything else is left to the page's menus.
  const onContextMenu = safe((event) => {
    const target = event.target;
    if (!isElement(target)) {
      event.preventDefault();
      return;
    }
    if (target.closest(EDITABLE) || selectedText() !== "" || crossOriginLink(target)) return;
    event.preventDefault();
  });

  // A right click would otherwise select the word under the pointer.
  const onRightMouseDown = safe((event) => {
    const target = event.target;
    if (event.button !== 2 || !isElement(target) || target.closest(EDITABLE)) return;
    const selection = window.getSelection();
    if (!selection || selection.rangeCount === 0 || selection.isCollapsed) event.preventDefault();
  });

  const glassStyle = () => {
    const desktop = window.__ZEMBU_DESKTOP__;
    if (!desktop || desktop.glass !== true) return "";
    const open = "html:not(.zembu-fullscreen)";
    const noTabs = ':not(:has([data-desktop-drag="tabs"]))';
    const noSidebar = ':not(:has([data-desktop-drag="sidebar"]))';
    return [
      "html, body { overscroll-behavior: none; }",
      `${open} [data-desktop-drag="tabs"] { padding-left: ${GLASS_INSET} !important; }`,
      `${open}${noTabs} [data-desktop-drag="sidebar"] { padding-left: ${GLASS_INSET} !important; }`,
      `${open}${noTabs}${noSidebar} :is([data-desktop-drag="header"], .glass-header:not([data-desktop-drag])) ` +
        `{ padding-left: ${GLASS_INSET} !important; }`,
    ].join("\n");
  };

  const install = safe(() => {
    if (!document.getElementById("zembu-shell-chrome-style")) {
      const style = document.createElement("style");
      style.id = "zembu-shell-chrome-style";
      style.textContent = glassStyle();
      (document.head || document.documentElement).appendChild(style);
    }
    const strip = document.getElementById("zembu-shell-drag-strip");
    if (strip) strip.remove();
    window.addEventListener("mousedown", onMouseDown, true);
    window.addEventListener("mouseup", onMouseUp, true);
    window.addEventListener("mousedown", onRightMouseDown, true);
    window.addEventListener("contextmenu", onContextMenu);
  });

  try {
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", install, { once: true });
    } else {
      install();
    }
  } catch (_) {
    // A document without the usual interfaces keeps its defaults.
  }
})();
