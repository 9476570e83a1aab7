// English at run time. The page and its scripts are written in Portuguese;
// in English mode every displayed text and five attributes are replaced by
// their entry in EN, and a watcher translates whatever the scripts draw later
// before it is painted. Switching back puts every Portuguese text back.
// Text read from the examined disk is never translated: it lives inside one
// of the SKIP regions (the class "disk-text" is the one every screen uses for
// names, paths and contents that come from the evidence).
import { EN } from './i18n-en.js';

export const ATTRS = ['placeholder', 'title', 'aria-label', 'alt', 'data-empty'];
export const SKIP =
  '.xp-cap, .xp-lnm, .db-table, .pv-zip, .hit, pre, code, .mono, .xp-ititle b, dd, textarea, input, script, style, .disk-text';
export const CACHE_MAX = 5000;

let lang = 'pt';
let observer = null;
let cache = new Map();
const savedText = new WeakMap();
let savedTitle = null;

const exact = new Map();
// One anchored expression per key holding {n}; each {n} a lazy group that
// takes line breaks too. Longest expression first, so that a specific key is
// tried before a general one that would also match it.
const patterns = [];
for (const [key, value] of Object.entries(EN)) {
  if (!key.includes('{n}')) {
    exact.set(key, value);
    continue;
  }
  const source = '^' + key.split('{n}').map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('(.+?)') + '$';
  patterns.push({ source, re: new RegExp(source, 's'), en: value });
}
// Array.prototype.sort is stable: equal lengths keep the dictionary order.
patterns.sort((a, b) => b.source.length - a.source.length);

/** The pattern expressions in the order they are tried (for tests). */
export const patternOrder = () => patterns.map((p) => p.source);
/** Entries in the translation cache (for tests). */
export const cacheSize = () => cache.size;

export const isEn = () => lang === 'en';
export const currentLang = () => lang;
export const LOC = () => (lang === 'en' ? 'en-US' : 'pt-BR');

export function resolveLang(pref) {
  if (pref === 'pt' || pref === 'en') return pref;
  const nav = String((typeof navigator !== 'undefined' && navigator.language) || 'pt').toLowerCase();
  return nav.startsWith('pt') ? 'pt' : 'en';
}

function translateCore(core) {
  const hit = exact.get(core);
  if (hit !== undefined) return hit;
  for (const p of patterns) {
    const m = p.re.exec(core);
    if (!m) continue;
    let i = 1;
    // Captured values are translated too: a value that is itself a key (a
    // kind of file, a label) comes out in English.
    return p.en.replace(/\{n\}/g, () => translate(m[i++]));
  }
  return core;
}

function translate(text) {
  const lead = text.length - text.trimStart().length;
  if (lead === text.length) return text;
  const trail = text.length - text.trimEnd().length;
  const core = lead || trail ? text.slice(lead, text.length - trail) : text;
  let out = cache.get(core);
  if (out === undefined) {
    out = translateCore(core);
    if (cache.size > CACHE_MAX) cache = new Map();
    cache.set(core, out);
  }
  return lead || trail ? text.slice(0, lead) + out + text.slice(text.length - trail) : out;
}

/** The text in the language in use (unchanged in Portuguese mode). */
export function tr(text) {
  if (lang !== 'en') return text;
  return translate(String(text));
}

function translateAttrs(el) {
  for (const a of ATTRS) {
    const current = el.getAttribute(a);
    if (current === null) continue;
    const key = 'i18n-' + a;
    const pt = el[key] !== undefined ? el[key] : current;
    const en = translate(pt);
    if (en !== current) {
      if (el[key] === undefined) el[key] = pt;
      el.setAttribute(a, en);
    }
  }
}

function translateText(node) {
  const current = node.data;
  const pt = savedText.has(node) ? savedText.get(node) : current;
  const en = translate(pt);
  if (en !== current) {
    if (!savedText.has(node)) savedText.set(node, pt);
    node.data = en;
  }
}

// The never-translated list, checked without the selector engine for the
// common case (this runs for every element the scripts draw in English).
const SKIP_TAGS = new Set(['pre', 'code', 'dd', 'textarea', 'input', 'script', 'style']);
const SKIP_CLASSES = ['xp-cap', 'xp-lnm', 'db-table', 'pv-zip', 'hit', 'mono', 'disk-text'];
function skipped(el) {
  const tag = el.localName;
  if (SKIP_TAGS.has(tag)) return true;
  if (tag === 'b' && el.closest('.xp-ititle')) return true;
  const cl = el.classList;
  if (cl.length === 0) return false;
  for (const c of SKIP_CLASSES) if (cl.contains(c)) return true;
  return false;
}

function isInput(el) {
  return el.localName === 'input';
}

// Walks an element and what it holds; `checked` tells that no ancestor lies
// in a never-translated region (known when walking down from the body).
function translateElement(el, checked) {
  if (!checked) {
    const parent = el.parentElement;
    if (parent && parent.closest(SKIP)) return;
  }
  if (skipped(el)) {
    // Input fields keep their text, but their placeholder and title are
    // interface words.
    if (isInput(el)) translateAttrs(el);
    return;
  }
  translateAttrs(el);
  for (let c = el.firstChild; c; c = c.nextSibling) {
    if (c.nodeType === 1) translateElement(c, true);
    else if (c.nodeType === 3) translateText(c);
  }
}

function translateNode(node) {
  if (node.nodeType === 3) {
    const parent = node.parentElement;
    if (!parent || parent.closest(SKIP)) return;
    translateText(node);
  } else if (node.nodeType === 1) {
    translateElement(node, false);
  }
}

function handle(records) {
  for (const r of records) {
    if (r.type === 'childList') {
      for (const n of r.addedNodes) if (n.isConnected) translateNode(n);
    } else if (r.type === 'characterData') {
      // A text the scripts wrote anew becomes the Portuguese to restore.
      savedText.delete(r.target);
      translateNode(r.target);
    } else if (r.type === 'attributes') {
      const el = r.target;
      delete el['i18n-' + r.attributeName];
      if (el.closest(SKIP) && !(isInput(el) && !(el.parentElement && el.parentElement.closest(SKIP)))) continue;
      translateAttrs(el);
    }
  }
}

function watch() {
  observer.observe(document.body, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: ATTRS,
  });
}

function start() {
  if (savedTitle === null) savedTitle = document.title;
  const title = translate(savedTitle);
  if (title !== document.title) document.title = title;
  if (observer) observer.disconnect();
  translateElement(document.body, true);
  if (observer) {
    watch();
    return;
  }
  observer = new MutationObserver((records) => {
    // Disconnected while it works, so that its own changes do not call it.
    observer.disconnect();
    try {
      handle(records);
    } finally {
      watch();
    }
  });
  watch();
}

function stop() {
  if (observer) {
    const pending = observer.takeRecords();
    observer.disconnect();
    observer = null;
    // Texts written just before the switch are Portuguese already; what they
    // replaced needs no saving.
    for (const r of pending) {
      if (r.type === 'characterData') savedText.delete(r.target);
      else if (r.type === 'attributes') delete r.target['i18n-' + r.attributeName];
    }
  }
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (savedText.has(n)) {
      n.data = savedText.get(n);
      savedText.delete(n);
    }
  }
  for (const el of [document.body, ...document.body.querySelectorAll('*')]) {
    for (const a of ATTRS) {
      const key = 'i18n-' + a;
      if (el[key] === undefined) continue;
      el.setAttribute(a, el[key]);
      delete el[key];
    }
  }
  if (savedTitle !== null) {
    document.title = savedTitle;
    savedTitle = null;
  }
}

/** Switches the page's language; answers the language now in use. */
export function setLang(pref) {
  const next = resolveLang(pref);
  const changed = next !== lang;
  lang = next;
  document.documentElement.lang = lang === 'en' ? 'en' : 'pt-BR';
  if (lang === 'en') start();
  else if (changed || observer) stop();
  return lang;
}
