// The main window: its start-up and the view.
import { useEffect } from "react";
import { MainWindowView } from "../mainwin/MainWindowView";
import { uiStore } from "../store/uiStore";
import { startMainWindow } from "./mainStart";

export function MainWindow() {
  useEffect(() => startMainWindow(uiStore), []);
  return <MainWindowView />;
}
