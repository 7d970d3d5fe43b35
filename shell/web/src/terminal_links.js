// Links in a terminal: web addresses in the output and OSC 8 hyperlinks
// open in a new browsing context. In the desktop window the shell's
// new-window policy hands a user-initiated one to the system browser (and
// says "zembu:open-failed" when it cannot); in a browser it is a new tab.
// No xterm import here: node tests read these rules as the page does.

// Only web pages: a terminal's output is the remote side's to write, and
// must not make the page run or open anything else (javascript:, file:).
export function openableUrl(text) {
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
  } catch {
    return null;
  }
}

export function openLink(text) {
  const url = openableUrl(text);
  // noopener: the opened page gets no handle on this one.
  if (url) window.open(url, "_blank", "noopener");
  return !!url;
}

// The same addresses the links addon underlines, ending before trailing
// punctuation.
const urlPattern = /https?:\/\/[^\s"'!*(){}|\\^<>`]*[^\s"':,.!?{}|\\^~[\]`()<>]/g;

// The web address at a cell of the buffer (0-based column, buffer row), if
// any; a long address may continue on wrapped lines.
export function urlAt(term, col, row) {
  const buf = term.buffer.active;
  let first = row;
  while (first > 0 && buf.getLine(first)?.isWrapped) first--;
  let last = row;
  while (buf.getLine(last + 1)?.isWrapped) last++;
  let text = "";
  for (let i = first; i <= last; i++) text += buf.getLine(i)?.translateToString(i === last) ?? "";
  const offset = (row - first) * term.cols + col;
  for (const m of text.matchAll(urlPattern)) {
    if (offset >= m.index && offset < m.index + m[0].length) return openableUrl(m[0]);
  }
  return null;
}

// The links addon's handler and options; onHover(url | null) hears of the
// link under the pointer.
export function webLinkOptions(onHover = () => {}) {
  return {
    handler: (event, uri) => {
      event.preventDefault?.();
      openLink(uri);
    },
    options: {
      hover: (_event, text) => onHover(openableUrl(text)),
      leave: () => onHover(null),
    },
  };
}

// OSC 8 hyperlinks go the same way, without xterm's confirm prompt.
export const hyperlinkHandler = {
  activate: (event, text) => {
    event.preventDefault?.();
    openLink(text);
  },
  allowNonHttpProtocols: false,
};
