// The main window: for now a plain frame with the connection state over the store's data.
import { useEffect } from "react";
import { uiStore } from "../store/uiStore";
import { ConnectionIndicator, EngineBanner } from "./ConnectionStatus";
import { Logo } from "./Logo";
import { startMainWindow } from "./mainStart";

export function MainWindow() {
  useEffect(() => startMainWindow(uiStore), []);
  return (
    <div className="main-window">
      <EngineBanner />
      <main className="main-sheet">
        <Logo />
      </main>
      <footer className="status-bar">
        <ConnectionIndicator />
      </footer>
    </div>
  );
}
