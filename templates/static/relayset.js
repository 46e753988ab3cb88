// The forwarding page in the browser: date and time pickers in place of the
// number fields where the browser has them, and the server's own checks run
// before the form is sent, with the reason beside each refused field.
// Without this script the page keeps its number fields and the server checks
// the form; it answers with the same reasons in the same places.
(() => {
  'use strict';

  const form = document.getElementById('relayset-form');
  if (!form) return;

  const texts = {};
  const catalogue = document.getElementById('relay-texts');
  if (catalogue) {
    for (const p of catalogue.content.querySelectorAll('[data-key]')) texts[p.dataset.key] = p.textContent;
  }
  const field = (name) => form.elements.namedItem(name);

  // ---- pickers --------------------------------------------------------------

  const supports = (type) => {
    const input = document.createElement('input');
    input.setAttribute('type', type);
    return input.type === type;
  };
  const pickers = supports('date') && supports('time') ? [...form.querySelectorAll('input[data-parts]')] : [];
  const partsOf = (picker) => picker.dataset.parts.split(' ').map(field);
  // A picker the user has not touched leaves its fields as the server sent
  // them: a refused value the picker cannot show (31 February) stays refused
  // rather than turning into an open side.
  const changed = new Set();
  const writeParts = (picker) => {
    const values = picker.value ? picker.value.split(/[-:]/) : [];
    partsOf(picker).forEach((part, i) => { part.value = values[i] ?? ''; });
  };
  for (const picker of pickers) {
    picker.closest('.moment-picker').hidden = false;
    for (const part of partsOf(picker)) part.closest('.moment-parts').hidden = true;
    picker.addEventListener('input', () => { changed.add(picker); writeParts(picker); });
  }
  const pickerOf = (part) => (pickers.length && part?.dataset.picker ? document.getElementById(part.dataset.picker) : null);

  // ---- the server's rules ---------------------------------------------------

  // 0 taken or empty, else the reason (MailVerdict of relay/relayset.h).
  const mailReason = (value, taken) => {
    const v = value.replace(/^ +| +$/g, '');
    if (!v) return 0;
    if (!/^[\x20-\x7e]*$/.test(v)) return 2;
    const a = v.split(' ')[0];
    if ('|/:@'.includes(a[0]) || /[#,"\\]/.test(a)) return 4;
    if (!a.includes('@') || !a.includes('.')) return 3;
    if (a.length > 127) return 5;
    if (taken.includes(a)) return 6;
    taken.push(a);
    return 0;
  };

  const text = (name) => (field(name)?.value ?? '').trim();
  const smallNumber = (t) => /^[0-9]{1,9}$/.test(t);
  // 0, 1 missing, 2 not a number in [low, high].
  const numberReason = (name, low, high) => {
    const t = text(name);
    if (!t) return 1;
    return smallNumber(t) && +t >= low && +t <= high ? 0 : 2;
  };
  const clockReason = (hour, min) => numberReason(hour, 0, 23) || numberReason(min, 0, 59);
  const badPicker = (group) => pickers.some((p) => p.dataset.group === group && p.validity.badInput);

  // An absolute side: [reason, comparable moment or 0 when open].
  const momentReason = (p) => {
    if (pickers.some((pk) => pk.dataset.group === p && pk.type === 'date' && pk.validity.badInput)) return ['bad'];
    if (badPicker(p)) return [2];
    const unset = (f) => { const t = text(p + '_' + f); return !t || (smallNumber(t) && +t === 0); };
    const open = unset('year') + unset('mon') + unset('day');
    if (open === 3) return [0, 0];
    if (open) return [4];
    const r = numberReason(p + '_year', 1970, 9999) || numberReason(p + '_mon', 1, 12) || numberReason(p + '_day', 1, 31);
    if (r) return [r];
    const [y, m, d] = ['year', 'mon', 'day'].map((f) => +text(p + '_' + f));
    if (d > new Date(Date.UTC(y, m, 0)).getUTCDate()) return [3];
    const c = clockReason(p + '_hour', p + '_min');
    if (c) return [c];
    return [0, (((y * 100 + m) * 100 + d) * 100 + +text(p + '_hour')) * 100 + +text(p + '_min')];
  };

  // Every check of the form: error element id -> message key (or '').
  const reasons = () => {
    const out = new Map();
    const taken = [];
    for (const input of form.querySelectorAll('input[name=mail]')) {
      const r = mailReason(input.value, taken);
      out.set(input.id + '-error', r ? 'mail-' + r : '');
    }
    for (const id of ['st', 'ed', 'd_st', 'd_ed', 'w_wday', 'w_st', 'w_ed']) out.set(id + '-error', '');
    if (!field('date_enable')?.checked) return out;
    const kind = (form.querySelector('input[name=date_type]:checked')?.value ?? '')[0];
    const clock = (group, role) => {
      const r = badPicker(group) ? 2 : clockReason(group + '_hour', group + '_min');
      out.set(group + '-error', r ? role + '-' + r : '');
    };
    if (kind === 'D') {
      clock('d_st', 'start');
      clock('d_ed', 'end');
    } else if (kind === 'W') {
      const week = field('week_enable').checked;
      const day = field('day_enable').checked;
      if (!week && !day) out.set('w_wday-error', 'wday-6');
      if (day) {
        clock('w_st', 'start');
        clock('w_ed', 'end');
      }
    } else {
      const [rs, start] = momentReason('st');
      const [re, end] = momentReason('ed');
      out.set('st-error', rs ? 'date-' + rs : '');
      out.set('ed-error', re ? 'date-' + re : (!rs && start && end && end <= start ? 'date-5' : ''));
    }
    return out;
  };

  // ---- showing them ---------------------------------------------------------

  // The controls a reason belongs to, and the one that takes the focus.
  const controlsOf = (errorId) => [...form.querySelectorAll(`[aria-describedby~="${errorId}"]`)];
  const visible = (el) => el.getClientRects().length > 0;
  const touched = new Set();
  let submitted = false;
  // The server's reasons count as shown after a change of the field: the
  // same rules keep them or take them away.
  for (const el of form.querySelectorAll('.field-error')) {
    if (el.textContent.trim()) touched.add(el.id);
  }

  const show = () => {
    let first = null;
    for (const [errorId, key] of reasons()) {
      const el = document.getElementById(errorId);
      if (!el) continue;
      const message = key ? texts[key] ?? '' : '';
      const controls = controlsOf(errorId);
      for (const control of controls) control.setCustomValidity(message);
      // A reason appears once the field was left or the form sent; one that
      // no longer holds goes at once.
      if (message && !submitted && !touched.has(errorId)) continue;
      el.textContent = message;
      for (const control of controls) {
        if (message) control.setAttribute('aria-invalid', 'true');
        else control.removeAttribute('aria-invalid');
        if (message && !first && visible(control)) first = control;
      }
    }
    return first;
  };

  const errorIdOf = (control) => (control.getAttribute('aria-describedby') ?? '').split(' ').find(Boolean);
  form.addEventListener('change', (event) => {
    const id = errorIdOf(event.target);
    if (id) touched.add(id);
    show();
  });
  form.addEventListener('input', () => show());
  show();

  // The browser's own bubbles would repeat the reasons; the form checks itself.
  form.noValidate = true;
  form.addEventListener('submit', (event) => {
    submitted = true;
    const first = show();
    if (first) {
      event.preventDefault();
      first.focus();
      return;
    }
    if (!form.checkValidity()) {
      event.preventDefault();
      form.reportValidity();
      return;
    }
    for (const picker of changed) writeParts(picker);
  });

  // The summary's link leads to the picker when the number fields are hidden.
  const link = document.getElementById('relay-first-error');
  if (link) {
    const target = document.getElementById(link.hash.slice(1));
    const picker = pickerOf(target);
    if (picker) link.hash = '#' + picker.id;
    link.addEventListener('click', (event) => {
      const to = document.getElementById(link.hash.slice(1));
      if (!to) return;
      event.preventDefault();
      to.focus();
    });
  }
})();
