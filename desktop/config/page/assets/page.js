// Stands in for the web interface until it is built here: shows the window's label and keeps
// every app event it hears in window.__events, in arrival order.
const shell = window.__ORVANE__;
const root = document.getElementById("root");
window.__events = [];
if (!shell) {
  root.textContent = "no shell";
} else {
  root.textContent = shell.label;
  for (const name of ["orvane-event", "orvane-connection", "tray-action", "close-requested", "orvane-add", "clip-link"]) {
    shell.listen(name, (payload) => window.__events.push({ name, payload })).catch((e) => window.__events.push({ name, error: e }));
  }
}
