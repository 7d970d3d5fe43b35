// A host without an answering daemon: the bridge starts the host's own
// zembu-hook, or, where there is none, the page offers to install one and
// installs nothing until the user says yes.
import * as api from "../api.js";
import { h, replace } from "../dom.js";
import { hostLabel } from "../hosts.js";

const mb = (n) => (n / 1e6).toFixed(1);

// Fills `box` while it works; calls `ready` once a daemon answers there.
// `alive()` says whether the view still shows.
export async function bringUpDaemon(box, host, { ready, alive }) {
  const name = hostLabel(host);
  box.hidden = false;
  replace(box, h("p", { class: "muted", id: "host-daemon-state", dataset: { state: "starting" } }, `Looking for zembu-hook on ${name}…`));
  let r;
  try {
    r = await api.startDaemon(host);
  } catch (err) {
    if (!alive()) return;
    replace(box, h("p", { class: "notice", id: "host-daemon-state", dataset: { state: "failed" } }, `Starting zembu-hook on ${name} failed: ${err.message}`));
    return;
  }
  if (!alive()) return;
  if (r?.state === "started" || r?.state === "running") {
    replace(box, h("p", { class: "muted", id: "host-daemon-state", dataset: { state: r.state } },
      r.state === "started" ? `Started zembu-hook${r.version ? " " + r.version : ""} on ${name}` : `zembu-hook answers on ${name}`));
    ready();
    return;
  }
  if (r?.state !== "missing") {
    replace(box, h("p", { class: "notice", id: "host-daemon-state", dataset: { state: "failed" } }, `Unexpected answer from the bridge: ${JSON.stringify(r)}`));
    return;
  }
  if (!r.installable) {
    replace(box, h("p", { class: "notice", id: "host-daemon-state", dataset: { state: "missing" } },
      `${name} has no zembu-hook, and none can be installed from here: ${r.reason || "unknown reason"}`));
    return;
  }
  offerInstall(box, host, r, { ready, alive });
}

function offerInstall(box, host, offer, { ready, alive }) {
  const name = hostLabel(host);
  const error = h("p", { class: "error", id: "install-daemon-error", role: "alert" });
  const progress = h("progress", { id: "install-daemon-progress", max: 1, value: 0, hidden: true });
  const progressText = h("span", { class: "muted small", id: "install-daemon-progress-text" });
  const install = h("button", { type: "submit", id: "install-daemon" }, "Install zembu-hook");
  const dismiss = h("button", { type: "button", id: "install-daemon-dismiss" }, "Not now");
  const card = h("form", { class: "card", id: "install-daemon-offer" },
    h("h2", {}, `${name} has no zembu-hook`),
    h("p", {},
      `Install zembu-hook ${offer.offer} there? It goes over ssh to `, h("code", {}, "~/.local/bin/zembu-hook"),
      ` on ${name} (${offer.platform}, statically linked), then starts; it ends by itself once unused for an hour. `,
      "Without it, sessions there open by name only."),
    h("div", { class: "row" }, install, dismiss, progress, progressText),
    error,
  );
  dismiss.addEventListener("click", () => {
    box.hidden = true;
    replace(box);
  });
  card.addEventListener("submit", async (event) => {
    event.preventDefault();
    install.disabled = dismiss.disabled = true;
    error.textContent = "";
    progress.hidden = false;
    progress.removeAttribute("value");
    progressText.textContent = "Checking the host…";
    let outcome;
    try {
      outcome = await api.installDaemon(host, ({ sent, total }) => {
        progress.max = total;
        progress.value = sent;
        progressText.textContent = `Copying ${mb(sent)} of ${mb(total)} MB…`;
      });
    } catch (err) {
      if (!alive()) return;
      error.textContent = `Installing zembu-hook on ${name} failed: ${err.message}`;
      install.disabled = dismiss.disabled = false;
      progress.hidden = true;
      progressText.textContent = "";
      return;
    }
    if (!alive()) return;
    const what = outcome.state === "kept"
      ? `${name} already has zembu-hook ${outcome.version}`
      : `Installed zembu-hook ${outcome.version} on ${name}` + (outcome.previous ? ` (was ${outcome.previous})` : "");
    if (outcome.daemonError) {
      replace(box, h("p", { class: "notice", id: "host-daemon-state", dataset: { state: "failed" } }, `${what}, but it did not start: ${outcome.daemonError}`));
      return;
    }
    replace(box, h("p", { class: "muted", id: "host-daemon-state", dataset: { state: "installed" } }, `${what}, and started it`));
    ready();
  });
  replace(box, card);
}
