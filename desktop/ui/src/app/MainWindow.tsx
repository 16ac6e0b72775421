// The main window: its start-up with the event notices, and the view.
import { useEffect } from "react";
import { MainWindowView } from "../mainwin/MainWindowView";
import { notifyFromEvent } from "../notify/notify";
import { uiStore } from "../store/uiStore";
import { startMainWindow } from "./mainStart";

export function MainWindow() {
  useEffect(() => startMainWindow(uiStore, { notify: notifyFromEvent }), []);
  return <MainWindowView />;
}
