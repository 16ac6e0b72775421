// The shared look of drop-down and context menus; the platform's menu primitives do the behaviour.
import * as ContextMenuPrimitive from "@radix-ui/react-context-menu";
import * as DropdownMenuPrimitive from "@radix-ui/react-dropdown-menu";
import type { ComponentProps } from "react";
import { useTranslation } from "../i18n/useTranslation";
import "./blocks.css";

// The primitives read their direction from their own context, not from the page's `dir`: without
// it a submenu opens with the right arrow in Arabic too, and the left arrow closes it.
function ContextMenuRoot(props: ComponentProps<typeof ContextMenuPrimitive.Root>) {
  const { dir } = useTranslation();
  return <ContextMenuPrimitive.Root dir={dir} {...props} />;
}

function DropdownMenuRoot(props: ComponentProps<typeof DropdownMenuPrimitive.Root>) {
  const { dir } = useTranslation();
  return <DropdownMenuPrimitive.Root dir={dir} {...props} />;
}

export const ContextMenu = { ...ContextMenuPrimitive, Root: ContextMenuRoot };
export const DropdownMenu = { ...DropdownMenuPrimitive, Root: DropdownMenuRoot };

export const menuClasses = {
  content: "menu",
  item: "menu-item",
  separator: "menu-separator",
  label: "menu-label",
  danger: "menu-item danger",
  check: "menu-check",
  radioDot: "menu-radio-dot",
} as const;
