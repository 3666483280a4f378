// The console's waveform worker: three bands (low, mid, high) of a deck's samples, one cell of
// `per` frames at a time, off the page's main thread. A job {id, pcm (16-bit interleaved stereo,
// transferred), frames, per, sr} answers {id, peaks (3 bytes a cell: low, mid, high), n, pcm}
// with the samples handed back, never copied.
'use strict';

(function waveWorker(root) {
  // Two cascaded one-pole low-passes at `hz`, run on across cells.
  const pole = (hz, sr) => 1 - Math.exp((-2 * Math.PI * hz) / sr);

  function bands(job) {
    const pcm = job.pcm instanceof Int16Array ? job.pcm : new Int16Array(0);
    const per = job.per > 0 ? Math.floor(job.per) : 256;
    const sr = job.sr > 0 ? job.sr : 48000;
    const frames = Math.min(job.frames > 0 ? Math.floor(job.frames) : 0, pcm.length >> 1);
    if (!frames) return { id: job.id, peaks: new Uint8Array(0), n: 0, pcm };
    const n = Math.ceil(frames / per);
    const peaks = new Uint8Array(n * 3);
    const aLow = pole(300, sr);
    const aHigh = pole(4000, sr);
    let l1 = 0;
    let l2 = 0;
    let h1 = 0;
    let h2 = 0;
    const byte = (v) => Math.min(255, Math.round(v * 255));
    for (let c = 0; c < n; c++) {
      let low = 0;
      let mid = 0;
      let high = 0;
      const end = Math.min(frames, (c + 1) * per);
      for (let f = c * per; f < end; f++) {
        const x = (pcm[2 * f] + pcm[2 * f + 1]) / 65536;
        l1 += aLow * (x - l1);
        l2 += aLow * (l1 - l2);
        h1 += aHigh * (x - h1);
        h2 += aHigh * (h1 - h2);
        const hi = x - h2;
        const md = x - l2 - hi;
        if (Math.abs(l2) > low) low = Math.abs(l2);
        if (Math.abs(md) > mid) mid = Math.abs(md);
        if (Math.abs(hi) > high) high = Math.abs(hi);
      }
      peaks[3 * c] = byte(low);
      peaks[3 * c + 1] = byte(mid);
      peaks[3 * c + 2] = byte(high);
    }
    return { id: job.id, peaks, n, pcm };
  }

  if (typeof importScripts === 'function') {
    root.onmessage = (e) => {
      const a = bands(e.data || {});
      root.postMessage(a, [a.peaks.buffer, a.pcm.buffer]);
    };
  } else if (typeof module === 'object' && module.exports) {
    module.exports = { bands };
  }
})(typeof self !== 'undefined' ? self : globalThis);
