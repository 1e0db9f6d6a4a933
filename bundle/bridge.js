// Page side of the native bridge: one request is the message {op, args} posted to the
// "velmira" handler; the promise resolves with the reply record ({value} or {error, message})
// and rejects only when the request was refused before dispatch.
(() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.velmira;
  if (!handler) return;
  const call = (op, ...args) => handler.postMessage({op, args});
  Object.defineProperty(window, 'velmiraDesktop', {
    value: Object.freeze({call}),
    writable: false,
    configurable: false,
  });
})();
