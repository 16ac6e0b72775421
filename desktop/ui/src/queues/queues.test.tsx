import { fakeHeights } from "../test/domStubs";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DialogHost } from "../dialogs/DialogHost";
import type { Download, Queue } from "../engine/types";
import { changeLanguage } from "../i18n";
import { RecordMap } from "../lib/recordMap";
import { uiStore } from "../store/uiStore";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";
import { localDate, queueFiles, queueFilesAfter } from "./model";
import { QueuePicker } from "./QueuePicker";
import { VirtualTable } from "./VirtualTable";

let shell: FakeShell;
const main: Queue = { id: 1, name: "main", concurrency: 3, speed_limit: null, on_finish: "none", builtin: true, running: false };
const q = (id: number, extra: Partial<Queue> = {}): Queue => ({ ...main, id, name: `Q${id}`, builtin: false, ...extra });
const dl = (id: string, queue_order: number, extra: Partial<Download> = {}): Download => ({
  id, url: `https://a.test/${id}`, filename: `${id}.bin`, dir: "/d", size: 100, downloaded: 0, state: "queued", queue_id: 1, queue_order, ...extra,
});

beforeEach(() => {
  // jsdom lays nothing out: the row area reports the height it is given.
  fakeHeights.set("vtable-scroll", 300);
  shell = freshShell();
  changeLanguage("en");
  shell.onRpc("schedule.get", () => null);
  for (const m of ["queue.update", "queue.create", "schedule.set", "download.move", "queue.delete", "queue.start"]) shell.onRpc(m, () => ({ id: 9 }));
});
afterEach(() => {
  vi.useRealTimers();
  changeLanguage("en");
});

async function openQueues(queues: Queue[], downloads: Download[] = []) {
  uiStore.setState({ queues, downloads: RecordMap.from(downloads.map((d) => [d.id, d] as const)) });
  uiStore.getState().open({ kind: "queues" });
  const view = render(<DialogHost />);
  await act(() => settle());
  return view;
}
const params = (method: string) => shell.rpcCalls(method).map((c) => c.params);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const tab = (name: string) => fireEvent.click(screen.getByRole("tab", { name }));

describe("queues", () => {
  it.each<[string, Queue[], string]>([
    ["only the main queue", [main], "Queue 1"],
    ["three queues, one already named Queue 3", [main, q(2), q(3, { name: "Queue 3" })], "Queue 3"],
  ])("New queue with %s is named %s, and the new queue is selected", async (_n, queues, name) => {
    await openQueues(queues);
    fireEvent.click(button("New queue"));
    await act(() => settle());
    expect(params("queue.create")).toEqual([{ name }]);
  });

  it("the main queue has a heading and no Delete; another queue a name box sent only when it changed", async () => {
    await openQueues([main, q(2)]);
    expect(screen.getByRole("heading", { name: "Main queue" })).toBeTruthy();
    expect(button("Delete queue").disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: /^Q2/ }));
    const name = screen.getByLabelText("Queue name") as HTMLInputElement;
    for (const value of ["   ", "Q2", " Night "]) {
      fireEvent.change(name, { target: { value } });
      fireEvent.blur(name);
    }
    await act(() => settle());
    expect(params("queue.update")).toEqual([{ id: 2, name: " Night " }]);
  });

  it("a queue without a schedule: both times off, every day pressed, Apply stores both times null", async () => {
    await openQueues([main]);
    const days = screen.getAllByRole("button").filter((b) => b.classList.contains("day-button"));
    expect(days.map((d) => d.getAttribute("aria-pressed"))).toEqual(Array(7).fill("true"));
    expect(days.every((d) => (d as HTMLButtonElement).disabled)).toBe(true);
    fireEvent.click(button("Apply"));
    await act(() => settle());
    expect(params("schedule.set")).toEqual([
      { queue_id: 1, start_time: null, stop_time: null, days_mask: 127, once_date: null, enabled: true },
    ]);
    expect(screen.getByText("Saved")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "Stop the queue at" }));
    expect(screen.queryByText("Saved")).toBeNull();
  });

  it.each<[string, number, string]>([
    ["en", 6, "Apply"],
    ["ar", 0, "تطبيق"],
  ])("in %s Saturday stands at %d of the day buttons and toggles bit 6", async (lang, at, apply) => {
    changeLanguage(lang);
    await openQueues([main]);
    fireEvent.click(screen.getAllByRole("checkbox")[0]!);
    const days = screen.getAllByRole("button").filter((b) => b.classList.contains("day-button"));
    const names = Array.from({ length: 7 }, (_, d) =>
      new Intl.DateTimeFormat(lang, { weekday: "short", timeZone: "UTC" }).format(Date.UTC(1970, 0, 4 + d)),
    );
    const first = lang === "en" ? 0 : 6;
    expect(days.map((d) => d.textContent)).toEqual([...names.slice(first), ...names.slice(0, first)]);
    fireEvent.click(days[at]!);
    expect(days[at]!.getAttribute("aria-pressed")).toBe("false");
    fireEvent.click(screen.getByRole("button", { name: apply }));
    await act(() => settle());
    expect(params("schedule.set")).toEqual([
      { queue_id: 1, start_time: "02:00", stop_time: null, days_mask: 63, once_date: null, enabled: true },
    ]);
  });

  it("Once, on proposes today's local date, not UTC's, east of UTC after midnight", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    const utc = "2026-03-01T16:30:00Z";
    vi.setSystemTime(new Date(utc));
    const shifted = new Date(new Date(utc).getTime() - new Date(utc).getTimezoneOffset() * 60000).toISOString().slice(0, 10);
    expect(localDate(new Date(utc))).toBe(shifted);
    await openQueues([main]);
    fireEvent.click(screen.getByRole("checkbox", { name: "Start the queue at" }));
    fireEvent.click(screen.getByRole("radio", { name: "Once, on" }));
    expect((screen.getByRole("textbox", { name: "Once, on" }) as HTMLInputElement).value).toBe(shifted);
  });

  it("a local date is the wall calendar of the zone, also across the UTC date line", () => {
    const old = process.env.TZ;
    try {
      process.env.TZ = "Asia/Tokyo";
      expect(localDate(new Date("2026-03-01T16:30:00Z"))).toBe("2026-03-02");
      process.env.TZ = "America/Los_Angeles";
      expect(localDate(new Date("2026-03-02T03:00:00Z"))).toBe("2026-03-01");
    } finally {
      process.env.TZ = old;
    }
  });

  it("files in queue order; Move up from row 2 sends position 0; the ends are disabled", async () => {
    await openQueues([main], [dl("c", 2), dl("a", 0), dl("b", 1), dl("done", 3, { state: "completed" }), dl("x", 0, { queue_id: 5 })]);
    tab("Files in the queue");
    const rows = screen.getAllByRole("row").slice(1);
    expect(rows.map((r) => r.textContent!.includes(".bin") && r.querySelectorAll('[role="cell"]')[1]!.textContent)).toEqual(["a.bin", "b.bin", "c.bin"]);
    const ups = screen.getAllByRole("button", { name: "Move up" }) as HTMLButtonElement[];
    const downs = screen.getAllByRole("button", { name: "Move down" }) as HTMLButtonElement[];
    expect([ups[0]!.disabled, downs[2]!.disabled, ups[1]!.disabled]).toEqual([true, true, false]);
    fireEvent.click(ups[1]!);
    fireEvent.click(downs[0]!);
    await act(() => settle());
    expect(params("download.move")).toEqual([
      { ids: ["b"], queue_id: 1, position: 0 },
      { ids: ["a"], queue_id: 1, position: 1 },
    ]);
  });

  it("an empty queue says so", async () => {
    await openQueues([main]);
    tab("Files in the queue");
    expect(screen.getByText("This queue is empty.")).toBeTruthy();
  });

  it.each<[string, string, string, unknown[]]>([
    ["speed", "250", "Speed limit for this queue (KB/s, 0 = unlimited)", [{ id: 1, speed_limit: 256000 }]],
    ["speed", "1.5", "Speed limit for this queue (KB/s, 0 = unlimited)", [{ id: 1, speed_limit: 1536 }]],
    ["speed", "", "Speed limit for this queue (KB/s, 0 = unlimited)", [{ id: 1, speed_limit: 0 }]],
    ["concurrency", "0", "Downloads at the same time", [{ id: 1, concurrency: 1 }]],
    ["concurrency", "40", "Downloads at the same time", [{ id: 1, concurrency: 40 }]],
    ["concurrency", "3", "Downloads at the same time", []],
  ])("options: %s left at %j", async (_n, value, label, sent) => {
    await openQueues([main]);
    tab("Options");
    const input = screen.getByLabelText(label) as HTMLInputElement;
    fireEvent.change(input, { target: { value } });
    fireEvent.blur(input);
    await act(() => settle());
    expect(params("queue.update")).toEqual(sent);
  });

  it("the stored limit shows in whole KB/s", async () => {
    await openQueues([{ ...main, speed_limit: 150000 }]);
    tab("Options");
    expect((screen.getByLabelText("Speed limit for this queue (KB/s, 0 = unlimited)") as HTMLInputElement).value).toBe("146");
  });

  it("the command box passed through keeps the stored command; an edit, even to empty, is sent", async () => {
    await openQueues([{ ...main, on_finish: "command" }]);
    tab("Options");
    const box = screen.getByLabelText("Command to run") as HTMLInputElement;
    expect(box.value).toBe("");
    fireEvent.focus(box);
    fireEvent.blur(box);
    await act(() => settle());
    expect(params("queue.update")).toEqual([]);
    fireEvent.change(box, { target: { value: "touch /tmp/x" } });
    fireEvent.change(box, { target: { value: "" } });
    fireEvent.blur(box);
    await act(() => settle());
    expect(params("queue.update")).toEqual([{ id: 1, on_finish_cmd: "" }]);
  });

  it("choosing an end action sends it; the command box shows only for a command", async () => {
    await openQueues([main]);
    tab("Options");
    expect(screen.queryByLabelText("Command to run")).toBeNull();
    fireEvent.change(screen.getByLabelText("When the queue finishes"), { target: { value: "shutdown" } });
    await act(() => settle());
    expect(params("queue.update")).toEqual([{ id: 1, on_finish: "shutdown" }]);
  });
});

describe("the queue's files after a change", () => {
  const before = [dl("a", 0), dl("b", 1), dl("c", 2), dl("z", 0, { queue_id: 2 })];
  const map = (list: Download[]) => RecordMap.from(list.map((d) => [d.id, d] as const));
  const start = map(before);
  const rows = queueFiles(start, 1);
  const edited = (id: string, change: Partial<Download>) => map(before.map((d) => (d.id === id ? { ...d, ...change } : d)));
  const ids = (list: readonly Download[]) => list.map((d) => d.id);
  it.each([
    ["progress of one", edited("b", { downloaded: 50 }), ["a", "b", "c"]],
    ["one moved to the front", edited("c", { queue_order: -1 }), ["c", "a", "b"]],
    ["one finished", edited("a", { state: "completed" }), ["b", "c"]],
    ["one moved to another queue", edited("a", { queue_id: 2 }), ["b", "c"]],
    ["one more queued", map([...before, dl("d", 1, { added_at: -1 })]), ["a", "d", "b", "c"]],
    ["one gone and another in its place", map([dl("x", 5), before[1]!, before[2]!]), ["b", "c", "x"]],
    ["a change in another queue", edited("z", { queue_order: 9 }), ["a", "b", "c"]],
  ])("%s: the same list as sorting afresh", (_, after, expected) => {
    const kept = queueFilesAfter(after, 1, rows);
    expect(ids(kept)).toEqual(expected);
    expect(kept).toEqual(queueFiles(after, 1));
  });
  it("reads the changed record afresh, and keeps the very list when nothing of the queue changed", () => {
    expect(queueFilesAfter(edited("b", { downloaded: 50 }), 1, rows)[1]!.downloaded).toBe(50);
    expect(queueFilesAfter(start, 1, rows)).toBe(rows);
    expect(queueFilesAfter(edited("z", { downloaded: 7 }), 1, rows)).toBe(rows);
  });
});

describe("the countdown", () => {
  it.each<[string, number, string[], number]>([
    ["left to run out", 60, [], 0],
    ["closed at 30", 30, ["system.cancelAction"], 0],
  ])("%s", async (_n, ticks, calls, left) => {
    vi.useFakeTimers();
    uiStore.getState().open({ kind: "countdown", action: "shutdown", seconds: 60 });
    render(<DialogHost />);
    expect(screen.getByText("Shut down the computer in 60 seconds.")).toBeTruthy();
    for (let i = 0; i < ticks; i++) act(() => void vi.advanceTimersByTime(1000));
    if (ticks < 60) {
      expect(screen.getByText(`Shut down the computer in ${60 - ticks} seconds.`)).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "Close" }));
    }
    await act(() => settle());
    expect(shell.rpcCalls().map((c) => c.method)).toEqual(calls);
    expect(uiStore.getState().dialogs).toHaveLength(left);
  });

  it("uses the singular at one second", () => {
    vi.useFakeTimers();
    uiStore.getState().open({ kind: "countdown", action: "command", seconds: 2 });
    render(<DialogHost />);
    act(() => void vi.advanceTimersByTime(1000));
    expect(screen.getByText("Run a command in 1 second.")).toBeTruthy();
  });
});

describe("shared pieces", () => {
  it.each<[number, number]>([
    [3, 96],
    [0, 32],
    [100, 300],
  ])("VirtualTable with %d rows of 32 px under 300 has a row area of %d px", (count, height) => {
    render(<VirtualTable count={count} rowHeight={32} height={300} header={["A"]} label="T" cols="1fr" row={(i) => [String(i)]} />);
    const table = screen.getByRole("table", { name: "T" });
    expect(table.getAttribute("aria-rowcount")).toBe(String(count + 1));
    expect((table.querySelector(".vtable-scroll") as HTMLElement).style.height).toBe(`${height}px`);
    const rows = screen.getAllByRole("row").slice(1);
    expect(rows.length).toBeLessThanOrEqual(21);
    if (count > 0) expect([rows[0]!.getAttribute("aria-rowindex"), rows[0]!.style.top]).toEqual(["2", "0px"]);
  });

  it("QueuePicker selects the main queue for an unknown id and answers a number", () => {
    uiStore.setState({ queues: [main, q(4)] });
    const chosen: number[] = [];
    render(<QueuePicker value={77} onChange={(id) => chosen.push(id)} id="p" />);
    const select = screen.getByRole("combobox") as HTMLSelectElement;
    expect([select.value, [...select.options].map((o) => o.textContent)]).toEqual(["1", ["Main queue", "Q4"]]);
    fireEvent.change(select, { target: { value: "4" } });
    expect(chosen).toEqual([4]);
  });
});
