// The round buttons of the page: a ripple where they are pressed, and each brand's own mark in
// place of its emoji when the page ships one. It comes after app.js, whose helpers it uses.
'use strict';

(() => {
  function ripple(e) {
    if (reducedMotion()) return;
    const btn = e.currentTarget;
    const r = btn.getBoundingClientRect();
    const size = Math.max(r.width, r.height);
    const dot = document.createElement('span');
    dot.className = 'ripple';
    dot.style.width = dot.style.height = size + 'px';
    dot.style.left = e.clientX - r.left - size / 2 + 'px';
    dot.style.top = e.clientY - r.top - size / 2 + 'px';
    btn.append(dot);
    dot.addEventListener('animationend', () => dot.remove());
    setTimeout(() => dot.remove(), 1000);
  }

  // Tries the brand's SVG, then its PNG; the emoji stays when neither loads.
  function loadMark(btn) {
    const brand = btn.dataset.brand;
    if (!brand || !/^[a-z0-9_-]+$/.test(brand)) return;
    const tryNext = (exts) => {
      if (!exts.length) return;
      const img = new Image(28, 28);
      img.alt = '';
      img.onload = () => btn.replaceChildren(img);
      img.onerror = () => tryNext(exts.slice(1));
      img.src = '/brand/social_' + brand + '.' + exts[0];
    };
    tryNext(['svg', 'png']);
  }

  function start() {
    const buttons = document.querySelectorAll('.round');
    for (const btn of buttons) btn.addEventListener('pointerdown', ripple);
    // The marks are a nicety: fetch them once the page has settled.
    const later = () => {
      for (const btn of document.querySelectorAll('.round[data-brand]')) loadMark(btn);
    };
    if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(later, { timeout: 3000 });
    else setTimeout(later, 1200);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
