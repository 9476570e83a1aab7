// The page-side bridge of the desktop window, injected before the page's own
// scripts into pages of the program's own origin. It offers the page:
//   core.invoke(command, args)     a promise of the command's JSON value; a
//                                  failure carries the error text itself
//   event.listen(name, handler)    handler({event, payload}) for each event;
//                                  a promise of the function that stops it
//   window.onCloseRequested(h)     h(event) when the window's close is
//                                  requested; event.preventDefault() keeps
//                                  the window, else it is destroyed
//   window.destroy()               destroys the window (the program ends)
// and, when the file-dialog part is present, dialog.open(options).
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.zelto;
  if (!channel || window.__ZELTO__) return;
  const post = channel.postMessage.bind(channel);

  const invoke = (cmd, args = {}) => {
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  };

  // Listener ids start at a random point for each document: a page that is
  // being replaced can still send a late listen or unlisten, and with ids
  // counted from 1 in every document it would take over or drop the new
  // page's listener of the same number. 2^20 ids per document before the
  // integers stop being exact.
  let nextId = 1 + 2 ** 20 * crypto.getRandomValues(new Uint32Array(1))[0];
  const listeners = new Map();
  const closeHandlers = new Map();

  const listen = (event, handler) => {
    const id = nextId++;
    // Kept before the layer hears of it, so that no event finds it missing.
    listeners.set(id, { event: String(event), handler });
    return invoke('shell:listen', { event: String(event), id }).then(
      () => () => {
        listeners.delete(id);
        return invoke('shell:unlisten', { id });
      },
      (error) => {
        listeners.delete(id);
        throw error;
      });
  };

  const onCloseRequested = (handler) => {
    const id = nextId++;
    closeHandlers.set(id, handler);
    return invoke('shell:close_guard', { on: true }).then(() => () => {
      closeHandlers.delete(id);
      return invoke('shell:close_guard', { on: closeHandlers.size > 0 });
    });
  };

  const destroy = () => invoke('shell:destroy', {});

  const closeRequested = async () => {
    let prevented = false;
    const event = { preventDefault() { prevented = true; } };
    for (const handler of [...closeHandlers.values()]) {
      try {
        await handler(event);
      } catch (e) {
        console.error(e);
      }
    }
    if (!prevented) await destroy();
  };

  // Called by the layer: ("event", name, payload) or ("close"). Answers how
  // many handlers heard the event: the layer keeps some events until heard.
  const deliver = (kind, name, payload) => {
    if (kind === 'close') {
      closeRequested();
      return 0;
    }
    let heard = 0;
    for (const [id, l] of [...listeners]) {
      if (l.event !== name || !listeners.has(id)) continue;
      heard += 1;
      try {
        l.handler({ event: name, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
    return heard;
  };
  Object.defineProperty(window, '__zeltoDeliver', { value: deliver });

  const bridge = {
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
    window: Object.freeze({ onCloseRequested, destroy }),
  };
  Object.defineProperty(window, '__ZELTO__', { value: bridge, enumerable: true });
})();
