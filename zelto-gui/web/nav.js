// How the screens reach each other. A page never imports another page: each
// one puts its entry points into `screens` when it loads, and the others go
// through the small functions below, so that the imports run one way (pages
// → app.js → nav.js). app.js owns the table: it fills its own slots and runs
// start-up through it. A slot still empty does nothing.

/**
 * The entry points, by name. Filled by the page scripts as they load:
 * home (the home page), loadDevices(manual), loadRecent(), loadJobs(),
 * renderSide() (home.js); openDevice(device) (device.js); openJob(entry), stopPoll(),
 * closeScan(), createExplorer(deps), explorer() (scan.js); watchClose(),
 * checkUpdate(manual) (settings.js); recover(target), watchAux(...),
 * startImage(), startHash(), startSearch(), openSearch(job, terms) (app.js);
 * relang() (whatever draws texts of its own after a change of language).
 */
export const screens = {
  watchClose: null,
  checkUpdate: null,
  loadDevices: null,
  loadRecent: null,
  loadJobs: null,
  renderSide: null,
  home: null,
  openDevice: null,
  openJob: null,
  stopPoll: null,
  closeScan: null,
  explorer: null,
  relang: null,
};

const call = (name, ...args) => (typeof screens[name] === 'function' ? screens[name](...args) : undefined);

/** The home page. */
export const goHome = () => call('home');
/** The device page of a device record. */
export const goDevice = (device) => call('openDevice', device);
/** The scan page of a this-run entry ({job, target, label}). */
export const goJob = (entry) => call('openJob', entry);
/** Redraws the sidebar's lists from the page state. */
export const redrawSide = () => call('renderSide');
/** Reloads the recent sessions (and redraws the sidebar). */
export const reloadRecent = () => call('loadRecent');
/** Stops the scan page's polling before another screen draws. */
export const stopPolling = () => call('stopPoll');
