// Shows what this page can reach through the desktop's own origin.

function show(id, state, text) {
  const el = document.getElementById(id);
  el.dataset.state = state;
  el.textContent = text;
}

async function describe(response) {
  const body = await response.text();
  try {
    const json = JSON.parse(body);
    if (typeof json === "object" && json !== null) {
      if (typeof json.error === "string") return { ok: false, text: json.error };
      if (typeof json.version === "string") return { ok: response.ok, text: json.version };
    }
  } catch {
    // Not JSON: fall through to the plain text.
  }
  return { ok: response.ok, text: body.trim() || `HTTP ${response.status}` };
}

async function check(id, path) {
  try {
    const response = await fetch(path, { cache: "no-store" });
    const { ok, text } = await describe(response);
    show(id, ok ? "ok" : "error", ok ? text : `Unavailable (${text})`);
  } catch (err) {
    show(id, "error", `Unavailable (${err.message})`);
  }
}

check("daemon-status", "/v1/version");
check("release-status", "/desktop/update/manifest");
