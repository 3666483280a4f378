// Stands in for the stage frame's glue in the stage page tests: the page's Bridge records every
// call with the page clock's whole milliseconds (window.__bridge: [name, at, ...args]).
'use strict';
(function recordingGlue() {
  const calls = [];
  window.__bridge = calls;
  window.__gluedAt = Math.round(performance.now()); // the page's scripts ran at this instant
  const bridge = new Proxy({}, {
    get: (_, name) => (...args) => {
      calls.push([String(name), Math.round(performance.now()), ...args]);
    },
  });
  window.broxStage.setBridge(bridge);
})();
