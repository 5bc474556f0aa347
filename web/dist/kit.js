// The pages' shared kit, one global `Kit`: element building (text only, never markup), the
// API call with its 401 rule, notifications, busy buttons, dialogs and confirmations, byte
// and date formatting, copying to the clipboard and tabs. Each page keeps its own file for
// what is its own.
"use strict";

window.Kit = (() => {
  const $ = (id) => document.getElementById(id);

  // Attributes: "class", "text" (the text content), "on<event>" (a listener); false, null
  // and undefined leave the attribute out, true sets it empty. Children are nodes or text.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === null || value === undefined || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  // ---- the API ----

  // The text of an error answer: {"error": "..."} or {"error": {"message"|"code"}}.
  function errorText(answer) {
    const e = answer && answer.error;
    if (typeof e === 'string') return e;
    return (e && (e.message || e.code)) || 'error';
  }

  // Logout: the token and the name are forgotten.
  function signOut() {
    localStorage.removeItem('token');
    localStorage.removeItem('username');
    location.assign('/login');
  }

  // A call of /api/v1 with the stored token. Answers the parsed object, or {error} for a
  // network failure or a body that is not JSON. A 401 drops the token only (the sign-in
  // page offers the name again), ends the visit at /login and never settles, unless
  // opts.keep401 and the answer is the endpoint's own refusal (a wrong current password)
  // rather than "unauthorized".
  async function api(method, path, body, opts) {
    const init = {
      method,
      headers: { Authorization: 'Bearer ' + (localStorage.getItem('token') || ''), 'Content-Type': 'application/json' },
    };
    if (body !== undefined) init.body = JSON.stringify(body);
    let res;
    try {
      res = await fetch('/api/v1' + path, init);
    } catch (e) {
      return { error: e.message || String(e) };
    }
    let answer;
    try {
      answer = await res.json();
    } catch (e) {
      answer = { error: e.message || String(e) };
    }
    if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) answer = { error: 'unexpected answer' };
    if (res.status === 401 && !(opts && opts.keep401 && answer.error && answer.error !== 'unauthorized')) {
      localStorage.removeItem('token');
      location.assign('/login');
      return new Promise(() => {});
    }
    if (answer.error !== undefined && typeof answer.error !== 'string') answer.error = errorText(answer);
    return answer;
  }

  // ---- notifications and busy buttons ----

  const MARKS = { ok: '✓', err: '✗', info: 'ℹ' };

  // kind: "ok", "err" or "info"; shown for 3.5 s in the page's #toasts (made when missing).
  function notify(kind, text) {
    let box = $('toasts');
    if (!box) {
      box = el('div', { id: 'toasts', class: 'toasts', 'aria-live': 'polite' });
      document.body.append(box);
    }
    const toast = el('div', { class: 'toast ' + kind, role: 'status' },
      el('span', { class: 'mark', 'aria-hidden': 'true' }, MARKS[kind] || ''), el('span', {}, text));
    box.append(toast);
    setTimeout(() => toast.remove(), 3500);
  }

  // Disables the button and shows "⏳ " + label until the work ends, failed or not.
  async function whileBusy(button, label, work) {
    const before = button.textContent;
    button.disabled = true;
    button.textContent = '⏳ ' + label;
    try {
      return await work();
    } finally {
      button.disabled = false;
      button.textContent = before;
    }
  }

  // ---- dialogs ----

  // Opens a <dialog> modally; focus goes back to the opener when it closes. Its form error
  // (.form-error) is cleared: errors of a dialog's own form are shown inside the dialog.
  function openDialog(dialog) {
    const opener = document.activeElement;
    const err = dialog.querySelector('.form-error');
    if (err) err.textContent = '';
    dialog.addEventListener('close', () => {
      if (opener && typeof opener.focus === 'function' && document.contains(opener)) opener.focus();
    }, { once: true });
    dialog.showModal();
  }

  function dialogError(dialog, text) {
    const err = dialog.querySelector('.form-error');
    if (err) err.textContent = text;
  }

  // The close buttons ([data-close]) of the page's dialogs, and their form errors, which
  // go stale as soon as the form changes.
  function bindDialogs() {
    for (const dialog of document.querySelectorAll('dialog')) {
      for (const button of dialog.querySelectorAll('[data-close]')) button.addEventListener('click', () => dialog.close());
      const err = dialog.querySelector('.form-error');
      if (err) dialog.addEventListener('input', () => { err.textContent = ''; });
    }
  }

  let confirmCount = 0;

  // A question in a dialog of its own ("Please confirm"); resolves true on the confirming
  // button. Options: confirmLabel ("Confirm"), typed (a text the user must type first, for
  // what cannot be undone).
  function confirmAction(message, options) {
    const o = { confirmLabel: 'Confirm', typed: '', ...(options || {}) };
    const id = 'kit-confirm-' + ++confirmCount;
    const input = o.typed ? el('input', { type: 'text', id: id + '-typed', autocomplete: 'off', spellcheck: 'false' }) : null;
    const ok = el('button', { type: 'submit', class: 'btn danger', disabled: !!o.typed }, o.confirmLabel);
    const cancel = el('button', { type: 'button', class: 'btn secondary' }, 'Cancel');
    const form = el('form', { method: 'dialog', novalidate: true },
      el('h2', { id: id + '-title' }, 'Please confirm'),
      el('p', { id: id + '-text', class: 'confirm-text' }, message),
      input ? el('label', { for: input.id }, 'Type ', el('strong', {}, o.typed), ' to confirm') : null,
      input,
      el('div', { class: 'actions form-actions' }, cancel, ok));
    const dialog = el('dialog', { class: 'kit-confirm', 'aria-labelledby': id + '-title', 'aria-describedby': id + '-text' }, form);
    document.body.append(dialog);
    if (input) input.addEventListener('input', () => { ok.disabled = input.value.trim() !== o.typed; });
    return new Promise((resolve) => {
      let confirmed = false;
      form.addEventListener('submit', (ev) => {
        ev.preventDefault();
        if (ok.disabled) return;
        confirmed = true;
        dialog.close();
      });
      cancel.addEventListener('click', () => dialog.close());
      dialog.addEventListener('close', () => { dialog.remove(); resolve(confirmed); }, { once: true });
      openDialog(dialog);
      (input || cancel).focus();
    });
  }

  // ---- formatting ----

  // Bytes as B, KB, MB or GB (binary units, as the quotas are set). unlimited: the text for 0.
  function formatBytes(n, unlimited) {
    const v = Number(n) || 0;
    if (v === 0 && unlimited) return unlimited;
    if (v >= 1073741824) return Math.round(v / 1073741824 * 10) / 10 + ' GB';
    if (v >= 1048576) return Math.round(v / 1048576 * 10) / 10 + ' MB';
    if (v >= 1024) return Math.round(v / 1024) + ' KB';
    return v + ' B';
  }

  // Megabytes as typed in a size field → bytes ("" or not a positive number: 0).
  function megabytesToBytes(text) {
    const v = Number(String(text).trim());
    return Number.isFinite(v) && v > 0 ? Math.round(v * 1048576) : 0;
  }

  function formatDate(text) {
    if (!text) return '—';
    const d = new Date(text);
    return isNaN(d) ? String(text) : d.toLocaleDateString();
  }

  // ---- clipboard ----

  // The clipboard interface exists only on secure origins; a plain-http address falls back
  // to copying a selected text area. Answers whether the text was copied.
  async function copyText(text) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (e) {
      const area = el('textarea', { 'aria-hidden': 'true', class: 'copy-buffer' });
      area.value = text;
      document.body.append(area);
      area.select();
      let copied = false;
      try {
        copied = document.execCommand('copy');
      } catch (copyErr) {
        copied = false;
      }
      area.remove();
      return copied;
    }
  }

  // ---- tabs ----

  // Marks the role="tab" button of `key` selected and shows only its panel (aria-controls).
  function selectTab(key) {
    for (const button of document.querySelectorAll('[role="tab"]')) {
      const on = button.dataset.tab === key;
      button.setAttribute('aria-selected', String(on));
      button.tabIndex = on ? 0 : -1;
      $(button.getAttribute('aria-controls')).hidden = !on;
    }
  }

  // A click on a tab, or the arrow keys on one, calls show(key); keys is their order.
  function bindTabs(keys, show) {
    for (const button of document.querySelectorAll('[role="tab"]')) {
      button.addEventListener('click', () => show(button.dataset.tab));
      button.addEventListener('keydown', (ev) => {
        const step = ev.key === 'ArrowRight' ? 1 : ev.key === 'ArrowLeft' ? -1 : 0;
        if (!step) return;
        const next = keys[(keys.indexOf(button.dataset.tab) + step + keys.length) % keys.length];
        show(next);
        $('tab-' + next).focus();
      });
    }
  }

  return {
    $, el, api, errorText, signOut, notify, whileBusy, openDialog, dialogError, bindDialogs, confirmAction,
    formatBytes, megabytesToBytes, formatDate, copyText, selectTab, bindTabs,
  };
})();
