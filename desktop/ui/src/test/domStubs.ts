// What the menu and list libraries ask of a browser and jsdom lacks: no layout, so no sizes.
class NoResizeObserver {
  observe(): void {}
  unobserve(): void {}
  disconnect(): void {}
}

const g = globalThis as Record<string, unknown>;
if (typeof g.ResizeObserver !== "function") g.ResizeObserver = NoResizeObserver;
if (typeof window !== "undefined") {
  if (typeof (window as unknown as Record<string, unknown>).PointerEvent !== "function") {
    class StubPointerEvent extends window.MouseEvent {
      readonly pointerType: string;
      readonly pointerId: number;
      constructor(type: string, init: PointerEventInit = {}) {
        super(type, init);
        this.pointerType = init.pointerType ?? "mouse";
        this.pointerId = init.pointerId ?? 1;
      }
    }
    (window as unknown as Record<string, unknown>).PointerEvent = StubPointerEvent;
    g.PointerEvent = StubPointerEvent;
  }
  const proto = window.HTMLElement.prototype as unknown as Record<string, unknown>;
  for (const name of ["hasPointerCapture", "releasePointerCapture", "setPointerCapture", "scrollIntoView"]) {
    if (typeof proto[name] !== "function") proto[name] = () => false;
  }
  if (typeof window.DOMRect !== "function") {
    (window as unknown as Record<string, unknown>).DOMRect = class {
      constructor(public x = 0, public y = 0, public width = 0, public height = 0) {}
      static fromRect() {
        return { x: 0, y: 0, width: 0, height: 0, top: 0, left: 0, right: 0, bottom: 0 };
      }
    };
  }
}

/** Heights that elements of a class report, for views that size themselves from the layout. */
export const fakeHeights = new Map<string, number>();
if (typeof window !== "undefined") {
  Object.defineProperty(window.HTMLElement.prototype, "offsetHeight", {
    configurable: true,
    get(this: HTMLElement) {
      for (const [name, height] of fakeHeights) if (this.classList.contains(name)) return height;
      return 0;
    },
  });
}

/** Opens a drop-down menu's trigger the way a mouse does. */
export const primaryPress = { button: 0, ctrlKey: false, pointerType: "mouse" } as const;
