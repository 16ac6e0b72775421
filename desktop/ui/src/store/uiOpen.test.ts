import { describe, expect, it } from "vitest";
import { uiOpenToDialog } from "./uiOpen";

const links = (n: number) => Array.from({ length: n }, (_, i) => `https://s/f${i}.jpg`);

describe("uiOpenToDialog", () => {
  it.each<[string, string, unknown, unknown]>([
    ["add with a link", "add", { url: "https://h/f.zip" }, { kind: "add", url: "https://h/f.zip" }],
    ["add with an ftp link keeps no url", "add", { url: "ftp://h/f.zip" }, { kind: "add" }],
    ["add with no payload", "add", null, { kind: "add" }],
    [
      "video keeps the text headers, cookies and an http referer",
      "video",
      { url: "https://vimeo.com/1", cookies: "a=1", referer: "https://p/", headers: { "User-Agent": "x", Bad: 3 } },
      { kind: "video", src: { url: "https://vimeo.com/1", cookies: "a=1", referer: "https://p/", headers: { "User-Agent": "x" } } },
    ],
    [
      "video drops a referer that is not http",
      "video",
      { url: "https://vimeo.com/1", referer: "javascript:alert(1)", cookies: 5 },
      { kind: "video", src: { url: "https://vimeo.com/1" } },
    ],
    [
      "video of a playlist link keeps that one video",
      "video",
      { url: "https://m.youtube.com/watch?v=abc&list=PL1" },
      { kind: "video", src: { url: "https://www.youtube.com/watch?v=abc", playlist: "https://m.youtube.com/watch?v=abc&list=PL1" } },
    ],
    ["video with an ftp link gives nothing", "video", { url: "ftp://h/v.mp4" }, undefined],
    ["video with no link gives nothing", "video", {}, undefined],
    ["playlist", "playlist", { url: "https://y/p" }, { kind: "playlist", src: { url: "https://y/p" } }],
    ["playlist without a link gives nothing", "playlist", { url: 7 }, undefined],
    ["batch from a list joins its texts", "batch", { urls: ["https://a", 3, "https://b"] }, { kind: "batch", text: "https://a\nhttps://b" }],
    ["batch from a text", "batch", { text: "https://a https://b" }, { kind: "batch", text: "https://a https://b" }],
    ["batch whose payload is no object has no text", "batch", "https://a", { kind: "batch" }],
    ["batch payload that is a list has no text", "batch", ["https://a"], { kind: "batch" }],
    ["grabber without links", "grabber", { url: "https://s/" }, { kind: "grabber", url: "https://s/" }],
    [
      "grabber keeps only http links, in order",
      "grabber",
      { start_url: "https://s/", links: ["https://s/1", "ftp://s/2", 4, "http://s/3"] },
      { kind: "grabber", url: "https://s/", links: ["https://s/1", "http://s/3"] },
    ],
    ["an unknown screen gives nothing", "settings", { url: "https://h" }, undefined],
  ])("%s", (_name, screen, payload, expected) => {
    expect(uiOpenToDialog(screen, payload)).toEqual(expected);
  });

  it("a grabber payload of 6000 links keeps the first 5000 and takes start_url", () => {
    const dialog = uiOpenToDialog("grabber", { start_url: "https://s/", links: links(6000) });
    expect(dialog?.url).toBe("https://s/");
    expect(dialog?.links).toEqual(links(5000));
  });

  it("a url of the payload wins over start_url", () => {
    expect(uiOpenToDialog("grabber", { url: "https://a/", start_url: "https://b/" })?.url).toBe("https://a/");
  });
});
