// What the file-information dialog works out before a download starts: the category a name falls
// into, the folder it goes to, the folders used lately, and names that hide a program.
import type { Category } from "../engine/types";

// Programs of this system as well as those a file is often mailed on to: a launcher, a script or
// a self-contained program opens with a double click in a file manager just as an .exe does.
const programExtensions = "exe|scr|bat|cmd|com|msi|js|vbs|ps1|lnk|desktop|sh|run|appimage";
const hidden = new RegExp(`\\.[a-z0-9]{1,4}\\.(?:${programExtensions})$`, "i");

/** A document-looking name that ends in a program's extension, such as "invoice.pdf.exe". */
export function isSuspiciousName(name: string): boolean {
  return hidden.test(String(name ?? ""));
}

/** The extension looked up in the categories: after the last dot, or the whole name without one. */
export function extensionOf(name: string): string {
  const at = name.lastIndexOf(".");
  return (at < 0 ? name : name.slice(at + 1)).toLowerCase();
}

/** The first category whose extensions hold the name's, else "other", else none. */
export function guessCategory(name: string, categories: readonly Category[]): Category | undefined {
  const ext = extensionOf(name);
  const found = categories.find((c) => String(c.extensions ?? "").split(/\s+/).includes(ext));
  return found ?? categories.find((c) => c.name === "other");
}

/**
 * The separator of a folder text. A backslash is an ordinary name character here, so it counts as
 * one only in a folder that does not start with "/".
 */
export function separatorOf(dir: string): string {
  return !dir.startsWith("/") && dir.includes("\\") ? "\\" : "/";
}

/** Where the engine will put a download of `category` when no folder is given. */
export function previewFolder(downloadDir: string, subdirByCategory: boolean, category: Category | undefined): string {
  if (category && typeof category.dir === "string" && category.dir !== "") return category.dir;
  if (subdirByCategory && category?.builtin && category.name !== "other") {
    const name = category.name.charAt(0).toUpperCase() + category.name.slice(1);
    const sep = separatorOf(downloadDir);
    return downloadDir.endsWith(sep) ? downloadDir + name : `${downloadDir}${sep}${name}`;
  }
  return downloadDir;
}

export const recentFoldersKey = "orvane.recentFolders";
export const recentFolderLimit = 10;

export function recentFolders(): string[] {
  try {
    const list: unknown = JSON.parse(localStorage.getItem(recentFoldersKey) ?? "[]");
    return Array.isArray(list) ? list.filter((f): f is string => typeof f === "string") : [];
  } catch {
    return [];
  }
}

export function rememberFolder(folder: string): void {
  const list = [folder, ...recentFolders().filter((f) => f !== folder)].slice(0, recentFolderLimit);
  try {
    localStorage.setItem(recentFoldersKey, JSON.stringify(list));
  } catch {
    // Not remembered; nothing to report.
  }
}
