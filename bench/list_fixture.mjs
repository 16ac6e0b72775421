// The download list of the main-window benchmarks: `rows` downloads that never start (completed,
// paused, failed), the first `paused` of them paused with half their bytes, to be resumed.
// Their folder must exist: the simulated transfer of a resumed row writes there.

// A data folder that has been through the first-run guide and whose downloads open no dialogs of
// their own: a modal dialog would otherwise sit over the list (its backdrop painted under every
// frame) in the list's and the floor's runs alike.
export const settledFixture = `INSERT INTO settings (key, value) VALUES
  ('general.onboarded', 'true'), ('download.show_progress', 'false'), ('download.show_complete', 'false')
  ON CONFLICT(key) DO UPDATE SET value = excluded.value;
`;

export function listFixture(rows, paused, dir) {
  const added = Date.UTC(2026, 0, 1);
  return `${settledFixture}WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${rows})
INSERT INTO downloads (id, url, filename, dir, size, downloaded, state, error_code, resumable, added_at)
SELECT printf('00000000-0000-4000-8000-%012d', i),
       printf('https://files.example/set-%d/file-%05d.bin', i % 37, i),
       printf('file-%05d.bin', i), '${dir.replaceAll("'", "''")}', 1048576 * (1 + i % 900),
       CASE WHEN i <= ${paused} OR i % 3 = 1 THEN 524288 * (1 + i % 900) WHEN i % 3 = 0 THEN 1048576 * (1 + i % 900) ELSE 0 END,
       CASE WHEN i <= ${paused} OR i % 3 = 1 THEN 'paused' WHEN i % 3 = 0 THEN 'completed' ELSE 'failed' END,
       CASE WHEN i > ${paused} AND i % 3 = 2 THEN 'http_404' END,
       1, ${added} - i * 1000
FROM n;
`;
}

// In the page: when the first rows were painted (the page's "orvane-first-rows" mark), in epoch ms.
export async function firstRowsMark(s) {
  return (await s.page(() => new Promise((resolve) => {
    const found = performance.getEntriesByName('orvane-first-rows')[0];
    if (found) return resolve(performance.timeOrigin + found.startTime);
    new PerformanceObserver((list, observer) => {
      const entry = list.getEntriesByName('orvane-first-rows')[0];
      if (!entry) return;
      observer.disconnect();
      resolve(performance.timeOrigin + entry.startTime);
    }).observe({ entryTypes: ['mark'] });
  }))).value;
}
