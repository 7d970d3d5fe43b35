// The mouse wheel over a tmux session, as lines of tmux's history. tmux
// draws on the alternate screen, where xterm would turn the wheel into arrow
// keys (the shell's history); the server scrolls tmux's copy mode instead.
// Pure: no DOM, so node tests read it as the page does.

const domDeltaLine = 1;
const domDeltaPage = 2;

// One wheel event's vertical delta in lines, plus the fraction carried from
// the events before it, split into whole lines and the fraction left over.
// Touchpads send many small pixel deltas that only add up to a line
// together. A turn of direction drops the carried fraction, so the first
// step back is not spent undoing it.
//   geometry: {cellHeight (CSS px), rows}
export function wheelToLines({ deltaY, deltaMode }, geometry, carry = 0) {
  let lines;
  if (deltaMode === domDeltaLine) lines = deltaY;
  else if (deltaMode === domDeltaPage) lines = deltaY * pageLines(geometry.rows);
  else lines = deltaY / Math.max(1, geometry.cellHeight || 1);
  if (!Number.isFinite(lines) || lines === 0) return { lines: 0, carry };
  if (carry && Math.sign(carry) !== Math.sign(lines)) carry = 0;
  // Rounded, so that many small deltas (0.1 of a line each) add up to whole
  // lines instead of falling just short of them.
  const total = Math.round((carry + lines) * 1e6) / 1e6;
  const whole = Math.trunc(total) || 0;
  return { lines: whole, carry: total - whole };
}

// A page keeps one line of the last one in sight, as terminals page.
export function pageLines(rows) {
  return Math.max(1, (rows || 1) - 1);
}

// Whether the wheel and Shift+PageUp/PageDown go to the server as scroll
// messages: a plain tmux session (a pane view streams one pane, without
// tmux's screen) showing tmux's screen; the wheel only while tmux itself
// does not ask for the mouse (its "mouse" option), which would take the
// wheel as mouse events.
export function scrollsTmuxHistory({ mux, pane, alternate, mouseTracking }, forWheel) {
  const tmux = !mux || mux === "tmux" || mux.startsWith("tmux:");
  if (!tmux || pane || !alternate) return false;
  return !forWheel || mouseTracking === "none";
}
