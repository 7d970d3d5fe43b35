// Terminal fonts: the two bundled families, common system monospace fonts
// and fonts the user imports. Inside the desktop window imported fonts are
// kept by the shell (the page's origin, and so its own storage, changes with
// every launch); in a plain browser they are kept in IndexedDB.
import { bundledFonts } from "./bundled_fonts.js";
import { getSetting, keys, onDesktop, removeSetting } from "./settings.js";

export const defaultFamily = bundledFonts[0].family;
export const fallbackFamilies = ["DejaVu Sans Mono", "Liberation Mono", "Menlo", "Consolas", "monospace"];
export const systemFamilies = [
  "DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", "Ubuntu Mono", "Source Code Pro", "Fira Code",
  "Hack", "Cascadia Mono", "Consolas", "Menlo", "SF Mono", "Courier New",
];
export const fontExtensions = [".ttf", ".otf", ".woff", ".woff2"];
// Base64 of this many bytes, in its record, stays under the shell's 28 MiB per font.
export const maxFontBytes = 20 * 1024 * 1024;
const maxFamilyLength = 64;
const loadLimitMs = 4000;

// ---------- names ----------

export function quoteFamily(name) {
  return '"' + String(name).replace(/["\\]/g, "\\$&") + '"';
}

// The CSS font-family list for a chosen family: it, the default, then fonts
// most systems have, so a missing glyph or font still draws monospaced.
export function fontStack(family) {
  const names = [family, defaultFamily, ...fallbackFamilies].filter((n, i, all) => n && all.indexOf(n) === i);
  return names.map((n) => (n === "monospace" ? n : quoteFamily(n))).join(", ");
}

export function familyFromFileName(fileName) {
  const base = String(fileName)
    .replace(/^.*[\\/]/, "")
    .replace(/\.(ttf|otf|woff2?)$/i, "")
    .replace(/[-_ ]+(regular|book|normal)$/i, "")
    .replace(/[_-]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  return base.slice(0, maxFamilyLength).trim() || "Imported font";
}

export function familyError(family) {
  if (!family) return "Enter a name for the font.";
  if (family.length > maxFamilyLength) return `A font name has at most ${maxFamilyLength} characters.`;
  if (/[\x00-\x1f\x7f]/.test(family)) return "A font name cannot hold control characters.";
  if (isBundled(family) || family.toLowerCase() === "monospace") return `"${family}" is a bundled font's name: choose another name.`;
  return null;
}

export function fileError(file) {
  const name = String(file?.name ?? "");
  if (!fontExtensions.some((ext) => name.toLowerCase().endsWith(ext))) {
    return `${name || "That file"} is not a font file: choose a ${fontExtensions.join(", ")} file.`;
  }
  if (!file.size) return `${name} is empty.`;
  if (file.size > maxFontBytes) return `${name} is larger than ${maxFontBytes / 1048576} MiB.`;
  return null;
}

// One id per family, whatever its case (CSS matches family names so), so
// importing a family again replaces it.
export function fontId(family) {
  const folded = String(family).toLowerCase();
  const slug = folded.replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 48);
  let hash = 0x811c9dc5;
  for (const ch of folded) hash = Math.imul(hash ^ ch.codePointAt(0), 0x01000193) >>> 0;
  return `imported-${slug || "font"}-${hash.toString(16).padStart(8, "0")}`;
}

function sameFamily(a, b) {
  return typeof a === "string" && typeof b === "string" && a.toLowerCase() === b.toLowerCase();
}

function isBundled(family) {
  return bundledFonts.some((f) => sameFamily(f.family, family));
}

export function toBase64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export function fromBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function message(err) {
  if (typeof err === "string") return err;
  return err?.message || err?.name || String(err);
}

// ---------- stores ----------

// The shell's store: values are the records as JSON text; errors are its text.
class ShellStore {
  constructor(ipc) {
    this.ipc = ipc;
  }

  async call(args) {
    try {
      return await this.ipc.invoke("imported_fonts", args);
    } catch (err) {
      throw new Error(message(err));
    }
  }

  async list() {
    const values = await this.call({});
    return (Array.isArray(values) ? values : []).map((text) => {
      try {
        return JSON.parse(text);
      } catch {
        return null;
      }
    });
  }

  put(record) {
    return this.call({ id: record.id, value: JSON.stringify(record) });
  }

  remove(id) {
    return this.call({ id, value: null });
  }
}

class BrowserStore {
  open() {
    this.db ??= new Promise((resolve, reject) => {
      const req = indexedDB.open("zembu-fonts", 1);
      req.onupgradeneeded = () => req.result.createObjectStore("fonts", { keyPath: "id" });
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(new Error("the browser's font store cannot be opened: " + message(req.error)));
    });
    return this.db;
  }

  async run(mode, fn) {
    const db = await this.open();
    return new Promise((resolve, reject) => {
      const tx = db.transaction("fonts", mode);
      const req = fn(tx.objectStore("fonts"));
      tx.oncomplete = () => resolve(req.result);
      tx.onerror = tx.onabort = () => reject(new Error(message(tx.error || req.error || "the font store failed")));
    });
  }

  list() {
    return this.run("readonly", (s) => s.getAll());
  }

  put(record) {
    return this.run("readwrite", (s) => s.put(record));
  }

  remove(id) {
    return this.run("readwrite", (s) => s.delete(id));
  }
}

let store;
function fontStore() {
  if (store !== undefined) return store;
  const ipc = onDesktop() ? window.__ZEMBU_IPC__ : null;
  if (ipc && typeof ipc.invoke === "function") store = new ShellStore(ipc);
  else if (typeof indexedDB !== "undefined") store = new BrowserStore();
  else store = null;
  return store;
}

// ---------- imported fonts ----------

const imported = {
  fonts: [], // {id, family, fileName, size, face}
  problems: [], // what could not be listed or loaded at start
  ready: null,
  listeners: new Set(),
};

function changed() {
  for (const fn of imported.listeners) {
    try {
      fn();
    } catch (err) {
      console.warn("Zembu fonts:", err);
    }
  }
}

export function onFontsChange(fn) {
  imported.listeners.add(fn);
  return () => imported.listeners.delete(fn);
}

export function importedFonts() {
  return imported.fonts.map(({ id, family, fileName, size }) => ({ id, family, fileName, size }));
}

export function fontProblems() {
  return [...imported.problems];
}

async function loadFace(family, bytes) {
  const face = new FontFace(family, bytes);
  await face.load();
  return face;
}

// Lists and loads the stored fonts, once.
export function initFonts() {
  imported.ready ??= (async () => {
    const s = fontStore();
    if (!s) return;
    let records;
    try {
      records = await s.list();
    } catch (err) {
      imported.problems.push("Imported fonts could not be listed: " + message(err));
      changed();
      return;
    }
    for (const r of records) {
      if (!r || typeof r.family !== "string" || typeof r.data !== "string") continue;
      const id = typeof r.id === "string" && r.id.startsWith("imported-") ? r.id : fontId(r.family);
      try {
        const face = await loadFace(r.family, fromBase64(r.data));
        document.fonts.add(face);
        imported.fonts.push({ id, family: r.family, fileName: r.fileName || "", size: r.size || 0, face });
      } catch (err) {
        imported.problems.push(`The imported font ${r.family} could not be loaded: ${message(err)}`);
      }
    }
    changed();
  })();
  return imported.ready;
}

// Checks, loads and keeps a font file; answers its family. A file the
// browser cannot load as a font is refused before anything is stored.
export async function importFont(file, familyInput) {
  const problem = fileError(file);
  if (problem) throw new Error(problem);
  const family = String(familyInput ?? "").trim() || familyFromFileName(file.name);
  const nameProblem = familyError(family);
  if (nameProblem) throw new Error(nameProblem);
  const s = fontStore();
  if (!s) throw new Error("This browser cannot keep imported fonts.");
  await initFonts();
  const bytes = new Uint8Array(await file.arrayBuffer());
  let face;
  try {
    face = await loadFace(family, bytes);
  } catch (err) {
    throw new Error(`${file.name} could not be loaded as a font, so it was not imported: ${message(err)}`);
  }
  const record = { id: fontId(family), family, fileName: file.name, size: bytes.length, importedAt: Date.now(), data: toBase64(bytes) };
  await s.put(record);
  const old = imported.fonts.find((f) => f.id === record.id);
  if (old) document.fonts.delete(old.face);
  document.fonts.add(face);
  imported.fonts = imported.fonts.filter((f) => f.id !== record.id);
  imported.fonts.push({ id: record.id, family, fileName: file.name, size: bytes.length, face });
  changed();
  return family;
}

// Forgets an imported font; a terminal that used it goes back to the default.
export async function removeFont(id) {
  const s = fontStore();
  if (!s) return;
  await s.remove(id);
  const font = imported.fonts.find((f) => f.id === id);
  imported.fonts = imported.fonts.filter((f) => f.id !== id);
  if (font) {
    document.fonts.delete(font.face);
    if (sameFamily(getSetting(keys.fontFamily), font.family)) removeSetting(keys.fontFamily);
  }
  changed();
}

// ---------- the terminal's font ----------

// The saved family when it is one the page offers, else the default.
export function chosenFamily() {
  const saved = getSetting(keys.fontFamily);
  if (!saved) return defaultFamily;
  const known = [...bundledFonts.map((f) => f.family), ...systemFamilies, ...imported.fonts.map((f) => f.family)];
  return known.find((f) => sameFamily(f, saved)) || defaultFamily;
}

// Resolves once the family's faces are loaded (or clearly will not be), so
// the terminal measures its cells with the real font.
export function fontLoaded(family, size = 14) {
  if (typeof document === "undefined" || !document.fonts) return Promise.resolve(false);
  const load = document.fonts.load(`${size}px ${quoteFamily(family)}`).then((faces) => faces.length > 0, () => false);
  return Promise.race([load, new Promise((resolve) => setTimeout(() => resolve(false), loadLimitMs))]);
}

// Whether a system font is installed: text in it measures differently from
// each generic family's own font.
export function systemFontInstalled(family) {
  const ctx = (systemFontInstalled.ctx ??= document.createElement("canvas").getContext("2d"));
  if (!ctx) return true;
  const sample = "mmmmmmmmmmlli10OoWW@#";
  return ["monospace", "serif", "sans-serif"].some((generic) => {
    ctx.font = `40px ${generic}`;
    const base = ctx.measureText(sample).width;
    ctx.font = `40px ${quoteFamily(family)}, ${generic}`;
    return ctx.measureText(sample).width !== base;
  });
}
