// The guide's test download: a host of the build's configuration that sends as many bytes as asked.

declare global {
  interface Window {
    /** Test builds only: the local server that stands in for the host. */
    __ORVANE_TEST_DOWNLOAD_ORIGIN__?: string;
  }
}

export const testFileName = "orvane-test-50MB.bin";
export const testBytes = 50_000_000;

export function testDownloadOrigin(): string {
  if (__ORVANE_AUTOMATION__ && typeof window !== "undefined" && typeof window.__ORVANE_TEST_DOWNLOAD_ORIGIN__ === "string") {
    return window.__ORVANE_TEST_DOWNLOAD_ORIGIN__;
  }
  return `https://${__ORVANE_TEST_DOWNLOAD_HOST__}`;
}

export function testDownload(): { url: string; filename: string } {
  return { url: `${testDownloadOrigin()}/__down?bytes=${testBytes}`, filename: testFileName };
}
