// The terminal's bell: a brief flash of its box, and a desktop notification
// when the page is not looked at. One bell after another (a loop in a
// script, tab completion) must not flood the desktop with notices.
import { getSetting, keys, setSetting } from "./settings.js";

// At most one notification per terminal in this long.
export const bellNotifyEveryMs = 10000;
const flashMs = 180;

// Whether this bell makes a notification.
//   {enabled, permission, focused, hidden, lastAt, now}
export function bellNotifies({ enabled, permission, focused, hidden, lastAt, now }) {
  if (!enabled || permission !== "granted") return false;
  if (focused && !hidden) return false;
  return lastAt === null || lastAt === undefined || now - lastAt >= bellNotifyEveryMs;
}

export function bellNotifyEnabled() {
  return getSetting(keys.bellNotify) !== "off";
}

export function setBellNotify(on) {
  setSetting(keys.bellNotify, on ? "on" : "off");
}

export function notificationPermission() {
  return typeof Notification === "undefined" ? "unsupported" : Notification.permission;
}

// Asks the browser, which wants a user gesture for it: call from a click or a change.
export async function askNotificationPermission() {
  if (typeof Notification === "undefined") return "unsupported";
  if (Notification.permission !== "default") return Notification.permission;
  try {
    return await Notification.requestPermission();
  } catch {
    return Notification.permission;
  }
}

// The flash: a class on the box for a moment (the style sheet draws it, and
// keeps it still under prefers-reduced-motion); bells during a flash start it over.
export function flashBell(box) {
  box.classList.remove("bell-flash");
  // Restart the animation: a reflow between removing and adding the class.
  void box.offsetWidth;
  box.classList.add("bell-flash");
  clearTimeout(box.bellTimer);
  box.bellTimer = setTimeout(() => box.classList.remove("bell-flash"), flashMs);
  box.dataset.bells = String(Number(box.dataset.bells || 0) + 1);
}

// One terminal's bells. title(): the notification's words; onClick(): bring
// that terminal forward.
export class BellNotifier {
  constructor({ title, onClick }) {
    this.title = title;
    this.onClick = onClick;
    this.lastAt = null;
    this.current = null;
  }

  ring() {
    const now = Date.now();
    const ok = bellNotifies({
      enabled: bellNotifyEnabled(),
      permission: notificationPermission(),
      focused: document.hasFocus(),
      hidden: document.hidden,
      lastAt: this.lastAt,
      now,
    });
    if (!ok) return false;
    this.lastAt = now;
    try {
      const n = new Notification(this.title(), { tag: "zembu-bell-" + this.title(), silent: false });
      n.onclick = () => {
        n.close();
        this.onClick();
      };
      this.current = n;
    } catch {
      // A browser that allows notifications only from a service worker: the flash remains.
      return false;
    }
    return true;
  }

  dispose() {
    this.current?.close();
    this.current = null;
  }
}
