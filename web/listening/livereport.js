// The listening round's card: the report the native side sends when a campaign a person asked
// for ends. The report's words are the host's, with the devices' names in them: they are shown
// as text, never as markup.
'use strict';

(function liveReportSection() {
  const b = window.brox;
  const FACTS = '\u0002';
  const MS_PER_CHAR = 70;
  const MIN_MS = 6000;
  const MAX_MS = 12000;

  // {heard, gap, text} from the facts line in front of the words; heard 0 without one.
  function readReport(report) {
    const text = String(report ?? '');
    if (!text.startsWith(FACTS)) return { heard: 0, gap: 0, text: text.trim() };
    const nl = text.indexOf('\n');
    const nums = (nl < 0 ? text.slice(1) : text.slice(1, nl)).split(',').map(Number);
    return { heard: nums[0] || 0, gap: nums[2] || 0, text: (nl < 0 ? '' : text.slice(nl + 1)).trim() };
  }

  b.on('liveReport', (o) => {
    const r = readReport(o.report);
    const title = r.heard > 0 ? '±' + Math.abs(r.gap) + ' ms' : b.w('RC_RESULT');
    const card = document.createElement('div');
    card.className = 'toast live-report';
    card.setAttribute('role', 'status');
    const head = document.createElement('strong');
    head.textContent = title;
    const body = document.createElement('div');
    body.style.whiteSpace = 'pre-line';
    body.textContent = r.text;
    card.append(head, body);
    const box = document.getElementById('toasts');
    if (!box) return;
    box.append(card);
    const ms = Math.min(MAX_MS, Math.max(MIN_MS, r.text.length * MS_PER_CHAR));
    setTimeout(() => card.remove(), ms);
  });
})();
