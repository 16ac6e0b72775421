// One ping through the bridge; the reply goes back through the bridge as a host-list entry that
// the test reads from the engine: "<ok or failed>.<rid>.<version>".
const host = "com.quindel.orvane";
chrome.runtime.sendNativeMessage(host, { type: "ping", rid: "from-chromium" }, (reply) => {
  const parts = reply === undefined ? ["failed", "no-reply"] : [reply.ok ? "ok" : "failed", reply.rid, reply.version];
  chrome.runtime.sendNativeMessage(host, { type: "set_site_blocked", host: parts.join("."), blocked: true });
});
