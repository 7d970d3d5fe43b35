// The settings dialog: theme, the terminal's font size and family, and
// imported fonts. It sits over the current view, so an open terminal shows
// each change at once.
import { h, replace } from "../dom.js";
import { bundledFonts } from "../bundled_fonts.js";
import {
  chosenFamily, familyFromFileName, fontExtensions, fontProblems, fontStack, importFont, importedFonts,
  onFontsChange, removeFont, systemFamilies, systemFontInstalled,
} from "../fonts.js";
import { clampFontSize, fontSize, fontSizeLimits, getSetting, keys, removeSetting, setSetting } from "../settings.js";
import { applyRendererSetting, terminalViews } from "../terminal.js";
import { askNotificationPermission, bellNotifyEnabled, notificationPermission, setBellNotify } from "../terminal_bell.js";
import { chosenRenderer, rendererChoices } from "../terminal_renderer.js";

const previewText = "abc ABC 0O 1lI {}[]() -> != ~/src $ echo ok";

function sizeLabel(bytes) {
  if (!bytes) return "";
  return bytes >= 1048576 ? `${(bytes / 1048576).toFixed(1)} MiB` : `${Math.max(1, Math.round(bytes / 1024))} KiB`;
}

function fontSample(family) {
  const el = h("span", { class: "font-name" }, family);
  el.style.fontFamily = fontStack(family);
  return el;
}

// ctx: {applyTheme(), applyTerminalFont()}: the page's own handlers for
// what the dialog changes.
export function openSettings(ctx) {
  const existing = document.getElementById("settings");
  if (existing?.open) {
    existing.querySelector("select, input")?.focus();
    return;
  }
  // Closed, with its close event still to come.
  existing?.remove();
  const before = document.activeElement;

  const theme = h("select", { id: "settings-theme", name: "theme" },
    h("option", { value: "system" }, "Same as the system"), h("option", { value: "light" }, "Light"), h("option", { value: "dark" }, "Dark"));
  const savedTheme = getSetting(keys.theme);
  theme.value = savedTheme === "light" || savedTheme === "dark" ? savedTheme : "system";
  theme.addEventListener("change", () => {
    if (theme.value === "system") removeSetting(keys.theme);
    else setSetting(keys.theme, theme.value);
    ctx.applyTheme();
  });

  const size = h("input", {
    id: "settings-font-size", name: "fontSize", type: "number", min: fontSizeLimits.min, max: fontSizeLimits.max, step: 1,
    value: String(fontSize()),
  });
  size.addEventListener("change", () => {
    const n = Math.round(Number(size.value));
    if (!Number.isFinite(n)) return;
    const clamped = clampFontSize(n);
    size.value = String(clamped);
    setSetting(keys.fontSize, String(clamped));
    ctx.applyTerminalFont();
    preview.style.fontSize = clamped + "px";
  });

  const family = h("select", { id: "settings-font-family", name: "fontFamily" });
  const preview = h("div", { class: "font-preview", id: "font-preview", "aria-hidden": "true" }, previewText);
  family.addEventListener("change", () => {
    setSetting(keys.fontFamily, family.value);
    ctx.applyTerminalFont();
    showPreview();
  });

  const renderer = h("select", { id: "settings-renderer", name: "renderer" },
    rendererChoices.map((c) => h("option", { value: c.value }, c.label)));
  renderer.value = chosenRenderer();
  const rendererNote = h("p", { class: "muted small settings-note", id: "settings-renderer-note", role: "status" });
  const showRendererNote = () => {
    const failed = renderer.value === "webgl" ? terminalViews().find((v) => v.rendererFailure) : null;
    rendererNote.textContent = failed ? `${failed.rendererFailure}: the terminal uses the standard renderer.` : "";
  };
  renderer.addEventListener("change", () => {
    setSetting(keys.renderer, renderer.value);
    applyRendererSetting();
    showRendererNote();
  });

  // The browser asks for its permission only on a user's gesture: this
  // change, or the button beside it.
  const bell = h("input", { id: "settings-bell-notify", name: "bellNotify", type: "checkbox" });
  bell.checked = bellNotifyEnabled();
  const allow = h("button", { type: "button", id: "settings-bell-allow", class: "ghost", hidden: true }, "Allow notifications");
  const bellNote = h("span", { class: "muted small", id: "settings-bell-note", role: "status" });
  const showBellState = () => {
    const permission = notificationPermission();
    allow.hidden = !(bell.checked && permission === "default");
    bellNote.textContent = !bell.checked ? "" : permission === "denied"
      ? "Notifications are blocked for this page in the browser's settings."
      : permission === "unsupported" ? "This browser shows no notifications." : "";
  };
  const ask = async () => {
    await askNotificationPermission();
    showBellState();
  };
  bell.addEventListener("change", () => {
    setBellNotify(bell.checked);
    if (bell.checked) ask();
    else showBellState();
  });
  allow.addEventListener("click", ask);

  const list = h("ul", { class: "imported-fonts", id: "imported-font-list", "aria-label": "Imported fonts" });
  const problems = h("div", { id: "font-problems" });
  const file = h("input", { id: "font-file", name: "font", type: "file", accept: fontExtensions.join(",") });
  const name = h("input", { id: "font-name", name: "family", autocomplete: "off", spellcheck: "false", placeholder: "Font name", "aria-label": "Font name" });
  const importButton = h("button", { type: "submit", id: "font-import" }, "Import");
  const error = h("p", { class: "error", id: "font-error", role: "alert" });
  const status = h("p", { class: "muted small", id: "font-status", role: "status" });
  file.addEventListener("change", () => {
    error.textContent = "";
    status.textContent = "";
    if (file.files?.[0]) name.value = familyFromFileName(file.files[0].name);
  });
  const onImport = async (event) => {
    event.preventDefault();
    error.textContent = "";
    status.textContent = "";
    const chosen = file.files?.[0];
    if (!chosen) {
      error.textContent = "Choose a font file first.";
      file.focus();
      return;
    }
    importButton.disabled = true;
    status.textContent = `Importing ${chosen.name}…`;
    try {
      const imported = await importFont(chosen, name.value);
      status.textContent = `Imported ${imported}: choose it as the terminal font above.`;
      file.value = "";
      name.value = "";
    } catch (err) {
      status.textContent = "";
      error.textContent = err.message;
    } finally {
      importButton.disabled = false;
    }
  };

  function showPreview() {
    preview.style.fontFamily = fontStack(family.value);
    preview.style.fontSize = fontSize() + "px";
  }

  function render() {
    const current = chosenFamily();
    const fonts = importedFonts();
    const system = systemFamilies.filter((f) => f === current || systemFontInstalled(f));
    replace(family,
      h("optgroup", { label: "Bundled" }, bundledFonts.map((f, i) => h("option", { value: f.family }, f.family + (i === 0 ? " (default)" : "")))),
      fonts.length ? h("optgroup", { label: "Imported" }, fonts.map((f) => h("option", { value: f.family }, f.family))) : null,
      h("optgroup", { label: "System" }, system.map((f) => h("option", { value: f }, f))),
    );
    family.value = current;
    showPreview();
    replace(list, fonts.length
      ? fonts.map((f) => h("li", { dataset: { family: f.family } },
          fontSample(f.family),
          h("span", { class: "muted small" }, [f.fileName, sizeLabel(f.size)].filter(Boolean).join(" · ")),
          h("button", { type: "button", class: "remove-font", "aria-label": `Remove the font ${f.family}`, onclick: async (e) => {
            error.textContent = "";
            status.textContent = "";
            e.currentTarget.disabled = true;
            try {
              await removeFont(f.id);
              status.textContent = `Removed ${f.family}.`;
            } catch (err) {
              error.textContent = err.message;
              render();
            }
          } }, "Remove")))
      : h("li", { class: "muted small" }, "No imported fonts."));
    replace(problems, fontProblems().map((p) => h("p", { class: "notice" }, p)));
  }

  const stop = onFontsChange(render);
  const close = h("button", { type: "button", id: "settings-close", class: "ghost" }, "Close");
  const dialog = h("dialog", { id: "settings", class: "settings", "aria-labelledby": "settings-title" },
    h("div", { class: "settings-head" }, h("h1", { id: "settings-title" }, "Settings"), close),
    h("div", { class: "settings-grid" },
      h("label", { for: "settings-theme" }, "Theme"), theme,
      h("label", { for: "settings-font-family" }, "Terminal font"), family,
      h("label", { for: "settings-font-size" }, "Font size"), size,
      h("label", { for: "settings-renderer" }, "Renderer"), renderer,
      h("label", { for: "settings-bell-notify" }, "Notify on bell"),
      h("div", { class: "row" }, bell, allow, bellNote),
    ),
    rendererNote,
    preview,
    h("h2", {}, "Imported fonts"),
    list,
    problems,
    h("form", { class: "font-import", id: "font-import-form", onsubmit: onImport },
      h("label", { for: "font-file" }, `Import a font file (${fontExtensions.join(", ")})`),
      h("div", { class: "row" }, file),
      h("div", { class: "row" }, name, importButton),
      error,
      status,
    ),
  );
  close.addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", () => {
    stop();
    dialog.remove();
    if (!document.getElementById("settings") && before && before.isConnected) before.focus();
  });
  render();
  showRendererNote();
  showBellState();
  document.body.append(dialog);
  dialog.showModal();
  theme.focus();
}
