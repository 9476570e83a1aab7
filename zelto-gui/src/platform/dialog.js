// The file-dialog part of the page-side bridge: dialog.open(options) with
// options {multiple, directory, filters: [{name, extensions}], title,
// defaultPath} gives a path, a list of paths (multiple) or null (cancelled).
(() => {
  'use strict';
  const bridge = window.__ZELTO__;
  if (!bridge || bridge.dialog) return;
  const open = (options = {}) => bridge.core.invoke('shell:dialog_open', { options });
  Object.defineProperty(bridge, 'dialog', { value: Object.freeze({ open }), enumerable: true });
  Object.freeze(bridge);
})();
