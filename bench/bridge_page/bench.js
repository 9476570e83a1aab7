// Times core requests through the desktop bridge from the page, the way the
// interface makes them, and reports the numbers to the bench shell.
const bridge = window.__ZELTO__;
const call = (method, params = {}) => bridge.core.invoke('rpc', { method, params });
const now = () => performance.now();
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

// Milliseconds per call, each sample the mean of a batch (the page's clock
// is coarse).
async function versionRoundTrips(samples, batch) {
  const out = [];
  for (let i = 0; i < samples; ++i) {
    const t = now();
    for (let j = 0; j < batch; ++j) await call('version');
    out.push((now() - t) / batch);
  }
  return out;
}

// Milliseconds until 100 status calls sent at once have all answered.
async function concurrentStatus(job, rounds) {
  const out = [];
  for (let r = 0; r < rounds; ++r) {
    const t = now();
    await Promise.all(Array.from({ length: 100 }, () => call('status', { job })));
    out.push(now() - t);
  }
  return out;
}

// 100 status calls sent while a 5 s request runs.
async function statusDuringSlowRequest(job) {
  let slowEnd = 0;
  const t0 = now();
  const slow = call('bench_sleep', { ms: 5000 }).then(() => { slowEnd = now(); });
  await wait(50);
  const t = now();
  await Promise.all(Array.from({ length: 100 }, () => call('status', { job })));
  const statusEnd = now();
  await slow;
  return { status_ms: statusEnd - t, slow_ms: slowEnd - t0, before_slow_end: statusEnd < slowEnd };
}

(async () => {
  const setup = await call('bench_setup');
  const { job } = await call('scan_start', { path: setup.image });
  await versionRoundTrips(5, 10);  // warm-up
  await concurrentStatus(job, 3);
  const results = {
    version_ms: await versionRoundTrips(60, 10),
    status100_ms: await concurrentStatus(job, 30),
    slow: await statusDuringSlowRequest(job),
  };
  await call('bench_report', results);
})().catch((e) => call('bench_report', { error: String(e) }))
  .finally(() => bridge.window.destroy());
