/// <reference types="vite/client" />

declare const __ORVANE_AUTOMATION__: boolean;
/** The host of the guide's test download, from the build's configuration. */
declare const __ORVANE_TEST_DOWNLOAD_HOST__: string;

declare module "virtual:orvane-logo" {
  const url: string | null;
  export default url;
}
