"use strict";

(function () {
  const starting = document.getElementById("starting");
  const failed = document.getElementById("failed");
  const diagnostic = document.getElementById("diagnostic");
  const retry = document.getElementById("retry");
  const status = document.getElementById("retry-status");

  function showError(text) {
    diagnostic.textContent = text || "Unknown error";
    starting.classList.add("hidden");
    failed.classList.remove("hidden");
    retry.disabled = false;
    status.textContent = "";
  }

  window.addEventListener("boot-diagnostic", (event) => {
    showError(typeof event.detail === "string" ? event.detail : String(event.detail));
  });

  retry.addEventListener("click", async () => {
    const ipc = window.__ZEMBU_IPC__;
    if (!ipc) {
      status.textContent = "Retry is only available in the desktop app";
      return;
    }
    retry.disabled = true;
    status.textContent = "Retrying\u2026";
    try {
      await ipc.invoke("retry_boot", {});
    } catch (error) {
      retry.disabled = false;
      status.textContent = String(error);
    }
  });
})();
