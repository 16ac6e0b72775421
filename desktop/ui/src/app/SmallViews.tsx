// The views of the other windows; each is a frame until its own work lands.
export { PopupWindowView } from "../dialogs/PopupWindowView";

export function FloatingWindowView() {
  return <div className="floating-window" />;
}

export function ClipWindowView() {
  return <div className="clip-window" />;
}
