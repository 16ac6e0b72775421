/// <reference types="vite/client" />

declare const __ORVANE_AUTOMATION__: boolean;

declare module "virtual:orvane-logo" {
  const url: string | null;
  export default url;
}
