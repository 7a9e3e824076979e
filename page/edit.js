
// ---- Editing a record in place, from its list row -----------------------------
//
// A list row (a drink, a nap, a focus session) gets an edit button beside its
// delete button. The button turns the row into a small form with the
// record's fields; saving checks them as adding does, puts the changed record
// back under the same id (under the list key its new time gives, so the store
// and sync see a change, not a delete and an add) and offers a one-level undo
// in the toast, as deleting does.
//
// One row is edited at a time. Lists are redrawn often (every change, the
// periodic refresh); a row being edited is drawn by `editRow`, which hands back
// the same form element each time, so what was typed and the focus survive.
(() => {
'use strict';

const editState = {
  key: null,   // 'kind:id' of the row being edited, null when none
  form: null,  // its form element
};

// The edit button of a row; `key` names the record ('drink:' + id, ...).
function editButton(label, key) {
  const b = mkEl('button', 'edit', '✎');
  b.type = 'button';
  b.setAttribute('aria-label', label);
  b.dataset.key = key;
  b.addEventListener('click', () => {
    editState.key = key;
    editState.form = null;
    changed();
    const first = editState.form && editState.form.querySelector('input');
    if (first) first.focus();
  });
  return b;
}

function editing(key) {
  return editState.key === key;
}

function closeEdit(focusKey) {
  editState.key = null;
  editState.form = null;
  changed();
  if (focusKey) focusEditButton(focusKey);
}

// Back on the edit button of the row for `key` once its form is gone, so a
// keyboard user stays at the row rather than being dropped to the top of
// the page.
function focusEditButton(key) {
  const b = document.querySelector('button.edit[data-key="' + CSS.escape(key) + '"]');
  if (b) b.focus();
}

// The row `li` as the edit form for `key`. fields: [{ name, label, value,
// maxlength?, inputmode?, time? }]. save(values) applies the edit and returns
// null, or returns the text of what is wrong (shown, the form stays open).
function editRow(li, key, title, fields, save) {
  li.classList.add('editing');
  if (!editState.form) {
    const f = mkEl('form', 'row-edit');
    f.setAttribute('aria-label', title);
    for (const d of fields) {
      const lab = mkEl('label', 'fld');
      const inp = mkEl('input');
      inp.type = 'text';
      inp.name = d.name;
      inp.value = d.value;
      inp.autocomplete = 'off';
      if (d.maxlength) inp.maxLength = d.maxlength;
      if (d.inputmode) inp.inputMode = d.inputmode;
      if (d.time) bindTime(inp);
      lab.append(mkEl('span', 'cap', d.label), inp);
      f.append(lab);
    }
    const ok = mkEl('button', 'btn sm primary', '저장');
    ok.type = 'submit';
    const no = mkEl('button', 'btn sm', '취소');
    no.type = 'button';
    no.addEventListener('click', () => closeEdit(key));
    const btns = mkEl('div', 'row-edit-btns');
    btns.append(ok, no);
    f.append(btns);
    f.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        closeEdit(key);
      }
    });
    f.addEventListener('submit', (e) => {
      e.preventDefault();
      const values = {};
      for (const d of fields) values[d.name] = f.elements[d.name].value.trim();
      const err = save(values);
      if (err) {
        toast(err);
        return;
      }
      editState.key = null;
      editState.form = null;
    });
    editState.form = f;
  }
  li.append(editState.form);
}

// Where the entry with `id` is filed in section `sec` (doc.days, doc.naps,
// doc.sessions): its list key, or null.
function keyOf(sec, id) {
  const k = Object.keys(sec).find((kk) => Array.isArray(sec[kk]) && sec[kk].some((x) => x && x.id === id));
  return k === undefined ? null : k;
}

// Files `entry` (same id as the one it replaces) under key `k` of `sec` in
// place of the entry with its id, wherever that is; returns the replaced
// entry and its key, or null when there is none.
function putEntry(sec, entry, k, byTime) {
  const old = keyOf(sec, entry.id);
  if (old === null) return null;
  const gone = sec[old].find((x) => x && x.id === entry.id);
  sec[old] = sec[old].filter((x) => !x || x.id !== entry.id);
  if (!sec[old].length) delete sec[old];
  if (!Array.isArray(sec[k])) sec[k] = [];
  sec[k].push(entry);
  if (byTime) sec[k].sort((a, b) => byTime(a) - byTime(b));
  return { key: old, entry: gone };
}

// Stores the edit of one entry at once and offers to undo it: `name` is the
// section's member of `doc` ('days', 'naps', 'sessions').
function commitEdit(name, entry, k, msg, byTime) {
  const before = putEntry(doc[name], entry, k, byTime);
  if (!before) return;
  const key = editState.key;
  editState.key = null;
  editState.form = null;
  changed({ save: 'now' });
  if (key) focusEditButton(key);
  toast(msg, () => {
    // Only if it is still the edited version: a later edit or a reload
    // would otherwise be undone as well.
    const k2 = keyOf(doc[name], entry.id);
    if (k2 === null || doc[name][k2].find((x) => x && x.id === entry.id) !== entry) return;
    putEntry(doc[name], before.entry, before.key, byTime);
    changed({ save: 'now' });
  });
}

registerPart({
  id: 'edit',
  // A reload must not sweep away a half-typed edit.
  busy: () => editState.key !== null,
  onDay() {
    editState.key = null;
    editState.form = null;
  },
});

Object.assign(globalThis, {
  editButton, editing, editRow, commitEdit,
  // reached by the tests as well
  editState, putEntry,
});
})();
