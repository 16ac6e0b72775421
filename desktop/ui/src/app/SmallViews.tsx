// The views of the other windows; each is a frame until its own work lands.
export function PopupWindowView() {
  return <div className="popup-window" />;
}

export function FloatingWindowView() {
  return <div className="floating-window" />;
}

export function ClipWindowView() {
  return <div className="clip-window" />;
}
