// A small popup menu at the pointer: arrow keys, Home/End, Enter or Space
// run an item, Escape, a click or the wheel outside, or leaving the window close
// it. Focus goes back where it was, unless the item moved it on purpose.
import { h } from "./dom.js";

let open = null;

export function closeContextMenu() {
  open?.close(true);
}

// items: [{label, run, hint?, disabled?}] or null for a separator.
// at: {x, y} in client pixels.
export function showContextMenu(items, at, { label = "Terminal" } = {}) {
  closeContextMenu();
  const before = document.activeElement;
  const entries = [];
  const list = h("ul", { class: "context-menu", id: "context-menu", role: "menu", "aria-label": label, tabindex: "-1" });
  for (const item of items) {
    if (item === null) {
      if (entries.length && list.lastElementChild?.getAttribute("role") !== "separator") list.append(h("li", { role: "separator" }));
      continue;
    }
    const li = h("li", {
      role: "menuitem", tabindex: "-1", "aria-disabled": item.disabled ? "true" : null,
      dataset: { label: item.label },
    }, h("span", {}, item.label), item.hint ? h("span", { class: "context-hint" }, item.hint) : null);
    li.addEventListener("click", (e) => {
      e.preventDefault();
      choose(item);
    });
    li.addEventListener("pointermove", () => li.focus());
    entries.push({ item, li });
    list.append(li);
  }
  if (list.lastElementChild?.getAttribute("role") === "separator") list.lastElementChild.remove();
  if (!entries.length) return null;

  const enabled = () => entries.filter((e) => !e.item.disabled);
  const focusAt = (i) => {
    const live = enabled();
    if (!live.length) return list.focus();
    live[(i + live.length) % live.length].li.focus();
  };
  const index = () => enabled().findIndex((e) => e.li === document.activeElement);

  function close(restore) {
    if (open !== handle) return;
    open = null;
    list.remove();
    document.removeEventListener("pointerdown", outside, true);
    document.removeEventListener("wheel", outside, { capture: true });
    window.removeEventListener("blur", dismiss);
    window.removeEventListener("resize", dismiss);
    if (restore && before?.isConnected) before.focus();
  }
  function choose(item) {
    if (item.disabled) return;
    close(true);
    item.run();
  }
  const dismiss = () => close(true);
  const outside = (e) => {
    if (!list.contains(e.target)) close(true);
  };

  list.addEventListener("keydown", (e) => {
    const i = index();
    if (e.key === "ArrowDown") focusAt(i + 1);
    else if (e.key === "ArrowUp") focusAt(i < 0 ? -1 : i - 1);
    else if (e.key === "Home") focusAt(0);
    else if (e.key === "End") focusAt(-1);
    else if (e.key === "Enter" || e.key === " ") {
      const chosen = enabled()[i];
      if (chosen) choose(chosen.item);
    } else if (e.key === "Escape" || e.key === "Tab") close(true);
    else return;
    e.preventDefault();
    e.stopPropagation();
  });
  list.addEventListener("contextmenu", (e) => e.preventDefault());

  document.body.append(list);
  // Kept inside the window, flipped up or left where it would not fit.
  const box = list.getBoundingClientRect();
  const x = at.x + box.width > innerWidth ? Math.max(0, at.x - box.width) : at.x;
  const y = at.y + box.height > innerHeight ? Math.max(0, at.y - box.height) : at.y;
  list.style.left = `${x}px`;
  list.style.top = `${y}px`;
  document.addEventListener("pointerdown", outside, true);
  window.addEventListener("blur", dismiss);
  window.addEventListener("resize", dismiss);
  // The user's wheel, not any scroll: a terminal's own output scrolls it
  // under the menu, which would then close at once.
  document.addEventListener("wheel", outside, { capture: true, passive: true });
  const handle = { close, element: list };
  open = handle;
  focusAt(0);
  return handle;
}
