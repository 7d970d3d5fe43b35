// The title bar row drawn by the page on a window without decorations: the
// brand, the application menu titles and the window controls. The shell
// calls the two globals below; nothing else is defined on the page.
;(() => {
  "use strict";

  const ROW_ID = "zembu-desktop-titlebar";
  const BASE_STYLE_ID = "zembu-desktop-titlebar-base-style";
  const SVG_NS = "http://www.w3.org/2000/svg";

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

  const report = (error) => {
    try {
      console.error("Zembu title bar:", error);
    } catch (_) {
      // A page that replaced the console loses the message, not the row.
    }
  };

  // The web client's GPU renderer is unreliable in the Windows web view.
  try {
    const platform = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
    const desktop = window.__ZEMBU_DESKTOP__;
    if (/^win/i.test(platform) && desktop && typeof desktop === "object") desktop.terminalRenderer = "dom";
  } catch (_) {
    // Keep the client's own default.
  }

  let titles = [];
  let maximized = false;
  let previousFocus = null;

  const ROW_STYLE = `
body { margin-top: 32px !important; min-height: calc(100vh - 32px) !important; }
.h-dvh { height: calc(100dvh - 32px) !important; }
.min-h-dvh { min-height: calc(100dvh - 32px) !important; }
#zembu-desktop-drag-strip { display: none !important; }
#${ROW_ID} {
  position: fixed; top: 0; left: 0; right: 0; width: 100%; height: 32px; z-index: 2147483647;
  display: flex; flex-direction: row; align-items: stretch; box-sizing: border-box; margin: 0; padding: 0;
  user-select: none; -webkit-user-select: none;
  background: var(--color-chrome, var(--bg-term, #161918));
  color: var(--color-ink, var(--ink, #e0e0e2));
  font: 12px var(--font-sans, system-ui, sans-serif);
}
#${ROW_ID} .brand {
  display: flex; align-items: center; flex: none; padding: 0 10px;
  font-weight: 600; color: var(--color-accent, #22c55e);
}
#${ROW_ID} .brand svg { width: 20px; height: 20px; display: block; }
#${ROW_ID} .menus { display: flex; flex: 0 1 auto; min-width: 0; overflow-x: auto; overflow-y: hidden; scrollbar-width: none; }
#${ROW_ID} .menus::-webkit-scrollbar { display: none; }
#${ROW_ID} .spacer { flex: 1 1 auto; min-width: 20px; }
#${ROW_ID} button {
  flex: none; margin: 0; padding: 0 9px; border: 0; border-radius: 0; background: transparent;
  color: inherit; font: inherit; cursor: default; white-space: nowrap;
}
#${ROW_ID} button:hover, #${ROW_ID} button[aria-expanded="true"] { background: var(--color-line, #303235); }
#${ROW_ID} button:focus { outline: none; }
#${ROW_ID} button:focus-visible { outline: 1px solid var(--color-accent, #22c55e); outline-offset: -2px; }
#${ROW_ID} .control { width: 46px; box-sizing: border-box; display: flex; align-items: center; justify-content: center; }
#${ROW_ID} .control svg {
  width: 12px; height: 12px; display: block; fill: none; stroke: currentColor; stroke-width: 1; shape-rendering: crispEdges;
}
#${ROW_ID} .control.close:hover { background: #c42b1c; color: #ffffff; }
`;

  // Kept for as long as this script runs, with or without the row.
  const BASE_STYLE = `
[data-sidebar-brand] { display: none !important; }
[data-desktop-drag="sidebar"]:has([data-sidebar-brand]) { height: auto !important; min-height: 0 !important; }
`;

  // 12 by 12 line glyphs of the window controls, as [tag, attributes] pairs.
  const GLYPHS = {
    minimize: [["path", { d: "M0 6H12" }]],
    maximize: [["rect", { x: "1.5", y: "1.5", width: "9", height: "9" }]],
    restore: [
      ["rect", { x: "1.5", y: "3.5", width: "7", height: "7" }],
      ["path", { d: "M3.5 3.5V1.5H10.5V8.5H8.5" }],
    ],
    close: [["path", { d: "M1 1L11 11M11 1L1 11" }]],
  };

  // The brand: a Z drawn through a rounded frame.
  const LOGO = [
    ["rect", { x: "1.5", y: "1.5", width: "17", height: "17", rx: "4.5", fill: "none", stroke: "currentColor",
      "stroke-width": "1.6" }],
    ["path", { d: "M6 6.25H14L6 13.75H14", fill: "none", stroke: "currentColor", "stroke-width": "2",
      "stroke-linecap": "round", "stroke-linejoin": "round" }],
  ];

  // Built node by node: markup strings would trip pages that enforce Trusted Types.
  const svg = (size, shapes) => {
    const element = document.createElementNS(SVG_NS, "svg");
    const attributes = { viewBox: `0 0 ${size} ${size}`, width: String(size), height: String(size),
      "aria-hidden": "true", focusable: "false" };
    for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
    for (const [tag, shapeAttributes] of shapes) {
      const shape = document.createElementNS(SVG_NS, tag);
      for (const [name, value] of Object.entries(shapeAttributes)) shape.setAttribute(name, value);
      element.appendChild(shape);
    }
    return element;
  };

  const row = () => document.getElementById(ROW_ID);

  const updateMaximize = (currentRow) => {
    const control = currentRow && currentRow.querySelector(".control.maximize");
    if (!control) return;
    const label = maximized ? "Restore" : "Maximize";
    control.title = label;
    control.setAttribute("aria-label", label);
    control.replaceChildren(svg(12, maximized ? GLYPHS.restore : GLYPHS.maximize));
  };

  const control = (action, label) => {
    const button = document.createElement("button");
    button.type = "button";
    button.className = `control ${action}`;
    button.title = label;
    button.setAttribute("aria-label", label);
    button.appendChild(svg(12, GLYPHS[action]));
    button.addEventListener(
      "click",
      safe(() => {
        invoke("titlebar_window_action", { action }).catch(report);
      }),
    );
    return button;
  };

  const mount = () => {
    const existing = row();
    if (existing || !document.body) return existing;
    const bar = document.createElement("div");
    bar.id = ROW_ID;
    bar.setAttribute("data-desktop-drag", "titlebar");

    const style = document.createElement("style");
    style.textContent = ROW_STYLE;

    const brand = document.createElement("span");
    brand.className = "brand";
    brand.setAttribute("aria-hidden", "true");
    brand.appendChild(svg(20, LOGO));

    const menus = document.createElement("div");
    menus.className = "menus";
    menus.setAttribute("role", "menubar");
    menus.setAttribute("aria-label", "Application menu");

    const spacer = document.createElement("div");
    spacer.className = "spacer";

    bar.append(style, brand, menus, spacer, control("minimize", "Minimize"), control("maximize", "Maximize"),
      control("close", "Close"));
    updateMaximize(bar);
    document.body.appendChild(bar);
    return bar;
  };

  const restoreFocus = () => {
    if (previousFocus && previousFocus.isConnected) previousFocus.focus({ preventScroll: true });
  };

  const menuButtons = (currentRow) => Array.from(currentRow.querySelectorAll(".menus > button"));

  const openMenu = async (button, index) => {
    button.setAttribute("aria-expanded", "true");
    try {
      restoreFocus();
      const box = button.getBoundingClientRect();
      // The native popup is modal: this settles once the menu has closed.
      await invoke("show_app_menu", { index, x: box.left, y: box.bottom });
    } catch (error) {
      report(error);
    } finally {
      button.setAttribute("aria-expanded", "false");
    }
  };

  const onMenuKey = safe((event) => {
    const button = event.currentTarget;
    const currentRow = row();
    if (!currentRow) return;
    if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
      const buttons = menuButtons(currentRow);
      const at = buttons.indexOf(button);
      if (at < 0) return;
      const step = event.key === "ArrowLeft" ? -1 : 1;
      event.preventDefault();
      buttons[(at + step + buttons.length) % buttons.length].focus();
    } else if (event.key === "ArrowDown") {
      event.preventDefault();
      button.click();
    } else if (event.key === "Escape") {
      event.preventDefault();
      restoreFocus();
    }
  });

  const render = () => {
    const currentRow = mount();
    if (!currentRow) {
      // Titles that arrive before the body exists are shown once it does.
      if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", safe(render), { once: true });
      return;
    }
    const menus = currentRow.querySelector(".menus");
    const buttons = titles.map((title, index) => {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = title;
      button.setAttribute("role", "menuitem");
      button.setAttribute("aria-haspopup", "menu");
      button.setAttribute("aria-expanded", "false");
      // Keeps the focus, and so the selection, where the user left it.
      button.addEventListener("mousedown", (event) => event.preventDefault());
      button.addEventListener(
        "click",
        safe(() => {
          openMenu(button, index);
        }),
      );
      button.addEventListener("keydown", onMenuKey);
      return button;
    });
    menus.replaceChildren(...buttons);
  };

  const setTitlebarMenus = safe((next) => {
    titles = Array.isArray(next) ? next.map((title) => String(title)) : [];
    render();
  });

  const setMaximized = safe((flag) => {
    maximized = flag === true;
    updateMaximize(row());
  });

  const onFocusIn = safe((event) => {
    const target = event.target;
    if (!(target instanceof Element)) return;
    const currentRow = row();
    if (currentRow && currentRow.contains(target)) return;
    previousFocus = target;
  });

  const onKeyDown = safe((event) => {
    if (event.key !== "F10" || event.shiftKey || event.ctrlKey || event.altKey || event.metaKey) return;
    event.preventDefault();
    const currentRow = row();
    const first = currentRow && menuButtons(currentRow)[0];
    if (first) first.focus();
  });

  const addBaseStyle = safe(() => {
    if (document.getElementById(BASE_STYLE_ID)) return true;
    const parent = document.head || document.documentElement;
    if (!parent) return false;
    const style = document.createElement("style");
    style.id = BASE_STYLE_ID;
    style.textContent = BASE_STYLE;
    parent.appendChild(style);
    return true;
  });

  const onParsed = safe(() => {
    addBaseStyle();
    // A recovery page gets its window controls without any menu.
    if (document.getElementById("diagnostic")) mount();
  });

  try {
    window.__zembuSetTitlebarMenus = setTitlebarMenus;
    window.__zembuSetMaximized = setMaximized;
    window.addEventListener("focusin", onFocusIn, true);
    window.addEventListener("keydown", onKeyDown, true);
    addBaseStyle();
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", onParsed, { once: true });
    } else {
      onParsed();
    }
  } catch (_) {
    // Without these the page simply has no title bar.
  }
})();
