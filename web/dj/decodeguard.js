// The page's side of the decoding guard. A page that dies while it decodes a music file takes
// this PC's music with it; the program remembers which file it was (through "djDecode") and tells
// every later page ("djDecodeNo"), so the file is never decoded again and the page does not die
// in a loop. Party files come from phones too: any file id (1 to 64 of A-Z, a-z, 0-9, "-", "_")
// is reported and refused, not only this PC's own content ids.
//
// BroxDecodeHook(id, true) before and BroxDecodeHook(id, false) after every whole-file decode;
// a file in BroxDecodeNo is never decoded. The set only grows while the page lives.
'use strict';

(function decodeGuard(root) {
  const FILE_ID = /^[A-Za-z0-9_-]{1,64}$/;
  const LIST_MAX = 64;

  // No prototype: a party file may be named "constructor" or "__proto__", and every reader looks
  // an id up as no[id].
  const no = Object.create(null);
  root.BroxDecodeNo = no;

  root.BroxDecodeHook = function decodeHook(id, on) {
    if (typeof id !== 'string' || !FILE_ID.test(id)) return;
    root.brox.send({ m: 'djDecode', fileId: id, on: on === true });
  };

  root.brox.on('djDecodeNo', (m) => {
    if (!Array.isArray(m.ids)) return;
    for (const id of m.ids.slice(0, LIST_MAX)) if (typeof id === 'string' && FILE_ID.test(id)) no[id] = 1;
  });
})(window);
