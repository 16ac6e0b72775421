// The shared look of drop-down and context menus; the platform's menu primitives do the behaviour.
import * as ContextMenu from "@radix-ui/react-context-menu";
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import "./blocks.css";

export { ContextMenu, DropdownMenu };

export const menuClasses = {
  content: "menu",
  item: "menu-item",
  separator: "menu-separator",
  label: "menu-label",
  danger: "menu-item danger",
  check: "menu-check",
  radioDot: "menu-radio-dot",
} as const;
