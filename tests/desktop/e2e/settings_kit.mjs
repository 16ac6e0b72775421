// What the settings window tests share: the window's store, its dialogs and its elements.

import { By, Key, until as driverUntil } from 'selenium-webdriver';

import { until } from './harness.mjs';

export { By, Key };

// Puts a dialog on the current window's stack.
export async function openDialog(s, descriptor) {
  const r = await s.page((shell, d) => {
    window.__orvaneTest.store.getState().open(d);
    return true;
  }, descriptor);
  if (r.error) throw new Error(JSON.stringify(r.error));
}

// Empties the stack and waits until the dialogs have left the page too: one still on its way out
// holds the same element ids as the next one opened.
export async function closeDialogs(s) {
  await s.page(() => {
    const store = window.__orvaneTest.store;
    while (store.getState().dialogs.length > 0) store.getState().close();
    return true;
  });
  await until('the dialogs to leave the page', async () =>
    (await s.page(() => document.querySelector('[role="dialog"]') === null)).value);
}

export async function state(s) {
  return (await s.page(() => JSON.parse(JSON.stringify(window.__orvaneTest.state())))).value;
}

export async function element(s, css) {
  return s.driver.wait(driverUntil.elementLocated(By.css(css)), 30000);
}

export async function byText(s, tag, text) {
  return s.driver.wait(driverUntil.elementLocated(By.xpath(`//${tag}[normalize-space(.)=${JSON.stringify(text)}]`)), 30000);
}

// Clicks what `locate` finds once it takes clicks: a dialog still coming in, or one the click
// would land behind, refuses them for a moment.
export async function press(s, locate) {
  let el;
  await until('an element to take a click', async () => {
    try {
      el = await locate();
      await el.click();
      return true;
    } catch (error) {
      if (['ElementNotInteractableError', 'ElementClickInterceptedError', 'StaleElementReferenceError'].includes(error.name)) return false;
      throw error;
    }
  });
  return el;
}

export const text = async (s, el) => s.driver.executeScript('return arguments[0].textContent', el);

// Replaces a box's text with typed keys, one step a call, then leaves the box.
export async function typeAndLeave(s, css, text) {
  const el = await press(s, () => element(s, css));
  await el.sendKeys(Key.CONTROL, 'a', Key.NULL);
  await el.sendKeys(Key.BACK_SPACE);
  await el.sendKeys(text);
  await s.driver.executeScript('arguments[0].blur()', el);
}

// The window's store holds a loaded engine state.
export async function loaded(s) {
  await until('the store to load', async () => (await state(s))?.loaded === true);
}

// A window just opened: linked to the engine, its store loaded.
export async function linked(s) {
  await until('the engine link', async () => (await s.invoke('rpc', { method: 'system.info', params: {} })).value);
  await loaded(s);
}

// An engine call from the current window's page; its answer, or a failure with the engine's error.
export async function rpc(s, method, params = {}) {
  const answer = await s.invoke('rpc', { method, params });
  if (answer.error) throw new Error(`${method}: ${JSON.stringify(answer.error)}`);
  return answer.value;
}

// Engine events the main window's recorder saw after `from`, of one type.
export async function events(s, type, from) {
  return (await s.seen()).slice(from).filter((e) => e.name === 'orvane-event' && e.payload?.type === type);
}

// The program's file chooser on screen, or null.
function chooserWindow(s) {
  for (const { id } of s.ownWindows()) {
    try {
      if (s.x('xprop', ['-id', id, 'WM_WINDOW_ROLE']).includes('"GtkFileChooserDialog"') && s.info(id).mapped) return id;
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

// Answers the file chooser the page opened the way a person would, with the keyboard: in an open
// dialog Ctrl+L opens the location box; a save dialog's name box has the focus already; either
// takes a whole path. Answers once the chooser has gone.
export async function answerFileChooser(s, file, { save = false } = {}) {
  const id = await until('the file chooser', () => chooserWindow(s));
  await until('the file chooser to have the focus', () => {
    try {
      s.x('xdotool', ['windowactivate', id]);
      return s.x('xdotool', ['getactivewindow']).trim() === id;
    } catch {
      return false;
    }
  });
  if (!save) s.x('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
  // Whatever the box holds already (a proposed name, the folder) is replaced.
  s.x('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  s.x('xdotool', ['type', '--clearmodifiers', '--delay', '15', file]);
  // The chooser takes Return only once it has looked the typed path up, which no event tells:
  // Return is given again until the chooser goes.
  await until('the file chooser to close', async () => {
    if (!s.info(id).mapped) return true;
    // Only into the chooser: a Return that reached the page would press its focused button.
    if (s.x('xdotool', ['getactivewindow']).trim() !== id) return false;
    s.x('xdotool', ['key', '--clearmodifiers', 'Return']);
    return until('the file chooser to take Return', () => !s.info(id).mapped, 2000).catch(() => false);
  });
}

// Waits until the window's store holds download `id` in `wanted`: a media download, or one under a
// loaded machine, may take longer than one page script may run.
export async function reachState(s, id, wanted, ms = 240000) {
  await until(`download ${id} ${wanted}`, async () =>
    (await s.page((shell, i) => window.__orvaneTest.store.getState().downloads.get(i)?.state, id)).value === wanted, ms);
}
