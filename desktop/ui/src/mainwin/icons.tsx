// The pictures the main window's parts share.
import {
  AppWindow,
  ArrowDown,
  CircleAlert,
  CircleCheck,
  File,
  FileArchive,
  FileText,
  Film,
  Image,
  Layers,
  ListOrdered,
  Music,
  Pause,
  type LucideIcon,
} from "lucide-react";
import type { Category } from "../engine/types";

const categoryIcons: Readonly<Record<string, LucideIcon>> = {
  film: Film,
  music: Music,
  "file-text": FileText,
  "app-window": AppWindow,
  "file-archive": FileArchive,
  image: Image,
  file: File,
};

export function categoryIcon(category: Pick<Category, "icon"> | undefined | null): LucideIcon {
  return (category && categoryIcons[category.icon]) || File;
}

export const statusFilterIcons: Readonly<Record<string, LucideIcon>> = {
  all: Layers,
  active: ArrowDown,
  completed: CircleCheck,
  unfinished: Pause,
  failed: CircleAlert,
  queue: ListOrdered,
};
