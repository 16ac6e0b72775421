// Drives the engine's /jsonrpc over HTTP with the npm "aria2" client library, as a front end
// written for that interface would: add with options, poll until complete, list, count, remove.
// Usage: node drive.mjs PORT TOKEN URL DIR. Exits 1 with the first mismatch.
import assert from "node:assert/strict";
import Aria2 from "aria2";

const [port, secret, url, dir] = process.argv.slice(2);
const aria2 = new Aria2({ host: "127.0.0.1", port: Number(port), secure: false, secret, path: "/jsonrpc" });

const gid = await aria2.call("addUri", [url], { dir, out: "via-client.bin", split: "2", "max-download-limit": "0" });
assert.match(gid, /^[0-9a-f]{16}$/);

let status;
for (;;) {
  status = await aria2.call("tellStatus", gid, ["gid", "status", "totalLength", "completedLength", "files"]);
  assert.notEqual(status.status, "error", JSON.stringify(status));
  if (status.status === "complete") break;
  // Polled, as such front ends do.
  await new Promise((resolve) => setTimeout(resolve, 50));
}
assert.equal(status.gid, gid);
assert.equal(status.completedLength, status.totalLength);
assert.equal(status.files[0].path, `${dir}/via-client.bin`);

const stopped = await aria2.call("tellStopped", 0, 10, ["gid", "status"]);
assert.deepEqual(stopped, [{ gid, status: "complete" }]);

const stat = await aria2.call("getGlobalStat");
assert.equal(stat.numStopped, "1");
assert.equal(stat.numActive, "0");

const [[version], [removed]] = await aria2.multicall([["getVersion"], ["removeDownloadResult", gid]]);
assert.equal(version.version, "1.37.0");
assert.equal(removed, "OK");
assert.deepEqual(await aria2.call("tellStopped", 0, 10), []);

// A wrong secret is refused as the client library reports errors.
const wrong = new Aria2({ host: "127.0.0.1", port: Number(port), secret: "wrong", path: "/jsonrpc" });
await assert.rejects(wrong.call("getGlobalStat"), /Unauthorized/);
console.log("aria2 client: all checks passed");
