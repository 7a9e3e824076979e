
// ---- Unsaved changes: kept in the browser, shown, and delivered later ------
// When a write to the program fails for want of an answer (the program was
// closed, killed or is restarting), the page keeps the whole document in its
// own storage, shows a lasting notice and tries again every few seconds. Once
// whatever answers on this address proves to be the program, the document
// goes out through the usual write, merged three ways by the store, and the
// notice goes. A page that is left (reload, close) with a write pending or
// failed keeps the document the same way and sends it with a request that
// outlives the page; the next page on this address delivers the kept copy.
// Each page keeps its copy under a key of its own: two pages left with
// unsaved changes (the program gone while both were open) must neither write
// over nor drop each other's copy, and the next page delivers every one.

(() => {
'use strict';

// A page's copy is kept under LS_UNSAVED + '.' + its own id; a page of an
// earlier version kept its copy under LS_UNSAVED itself.
const LS_UNSAVED = 'brovik-unsaved';
const ownKey = LS_UNSAVED + '.' + uid();
const MSG_UNSAVED = '저장하지 못한 변경이 있어요. 이 브라우저에 보관해 두었으니 앱을 다시 열어주세요. 앱이 응답하면 바로 저장해요.';
const MSG_UNSAVED_NOT_KEPT = '저장하지 못한 변경이 있어요. 이 브라우저에도 보관하지 못했으니 창을 닫지 말고 앱을 다시 열어주세요. 앱이 응답하면 바로 저장해요.';
const UNSAVED_RETRY_MS = 3000;

const unsavedState = {
  on: false,        // the notice shows: a write failed and none has succeeded since
  kept: false,      // a copy may be in storage (cleared once a write confirms everything)
  deliver: false,   // the first load took over a kept copy that must still be written
  took: null,       // the storage key of the copy the first load took into the page
  others: [],       // copies of other pages the first load found: [{ name, body, tag }]
  retryT: null,
};

// A fingerprint of a text (two 32-bit multiplicative lanes and the length):
// tells whether the program's document is still the one a kept copy started
// from, without keeping that text in storage too.
function textPrint(s) {
  let a = 0x811c9dc5;
  let b = 0x9747b28c;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    a = Math.imul(a ^ c, 0x01000193);
    b = Math.imul(b ^ c, 0x5bd1e995) ^ (b >>> 13);
  }
  return (a >>> 0).toString(36) + '.' + (b >>> 0).toString(36) + '.' + s.length;
}

// The fingerprint of this page's key to the program (one per data folder):
// a kept copy is only ever delivered to the data folder it came from, even
// when another folder's program later answers on the same address.
function keyPrint() {
  return textPrint(brovikKey || '');
}

// Puts the document as it is now into storage, with the tag of the text it
// descends from and that text's fingerprint; false when storage refused it
// (full: a document of some megabytes fills it, or disabled). An older copy
// of this page then goes too: delivered later, it would undo what the page
// changed since.
function keepChanges() {
  try {
    localStorage.setItem(ownKey, JSON.stringify({ body: docText(), tag: doc.docTag, base: textPrint(doc.docBase || ''), who: keyPrint() }));
    unsavedState.kept = true;
    // The copy taken over at load is part of this page's own now.
    dropKey(unsavedState.took);
    unsavedState.took = null;
    return true;
  } catch (e) {
    dropKey(ownKey);
    return false;
  }
}

function dropKey(name) {
  if (name === null) return;
  try { localStorage.removeItem(name); } catch (e) { /* nothing to drop */ }
}

function dropKeptChanges() {
  if (!unsavedState.kept) return;
  unsavedState.kept = false;
  dropKey(ownKey);
  dropKey(unsavedState.took);
  unsavedState.took = null;
}

// Every copy in storage kept for this data folder, oldest first: [{ name,
// body, parsed, tag, base }], `parsed` the body read as a document.
function keptCopies() {
  const out = [];
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const name = localStorage.key(i);
      if (name !== LS_UNSAVED && !String(name).startsWith(LS_UNSAVED + '.')) continue;
      let k = null;
      try { k = JSON.parse(localStorage.getItem(name) || 'null'); } catch (e) { k = null; }
      if (!isObj(k) || typeof k.body !== 'string' || k.who !== keyPrint()) continue;
      let parsed;
      try { parsed = parseDoc(k.body); } catch (e) { continue; }
      out.push({ name, body: k.body, parsed, tag: typeof k.tag === 'string' ? k.tag : null, base: k.base });
    }
  } catch (e) { /* storage disabled: nothing kept */ }
  // The id after the prefix starts with the time it was made.
  return out.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

// Called by the first load with the text the program answered: takes over a
// copy kept by an earlier page, to be written once the page is ready. When
// the program's document is still the copy's starting point, the write goes
// on top of it as it is; otherwise the store merges from the copy's own tag
// (the text it remembers under it, or nothing once it has restarted, when an
// entry deleted meanwhile may come back but nothing entered is lost).
function takeKeptChanges(text) {
  const copies = keptCopies();
  if (!copies.length) return;
  const k = copies.pop();
  applyData(k.parsed);
  // The copy's own base text is not kept, so the store cannot be handed it:
  // a store that forgot the copy's tag merges it without a base.
  if (textPrint(text) !== k.base) adoptTag(k.tag);
  unsavedState.took = k.name;
  unsavedState.kept = true;
  unsavedState.deliver = true;
  // Those of other pages go to the store as they are, each merged from its
  // own tag, after this page's write (one without a tag would be merged from
  // that write's body and undo it: it waits for a page to take it in).
  unsavedState.others = copies.filter((c) => c.tag !== null);
}

// Writes the copies of other pages found at load; each leaves storage once
// the store took it. Then shows what they added, unless the page has edits
// of its own the store lacks.
async function deliverOthers() {
  let any = false;
  for (const c of unsavedState.others.splice(0)) {
    try {
      const r = await req('PUT', '/api/data', c.body, c.tag);
      if (!r.ok) continue;
    } catch (e) {
      continue;
    }
    dropKey(c.name);
    any = true;
  }
  if (any && !doc.unsaved && doc.saving === 0) await reloadLocal(true).catch(() => {});
}

// The notice, on or off; `kept` false says that not even the browser holds the change.
function showUnsaved(on, kept = true) {
  unsavedState.on = on;
  const el = document.getElementById('unsaved');
  if (!el) return;
  el.hidden = !on;
  el.textContent = kept ? MSG_UNSAVED : MSG_UNSAVED_NOT_KEPT;
}

// A write of the document failed. No answer, no proof that the program is
// the one answering, or our key refused (something else on the address): keep,
// show, retry. The program refusing the write (`e.status`) is said at once as
// well; it refuses too when it cannot write its file (a full disk, a file
// another program holds), so the change is kept and shown all the same, and
// tried again unless the document is too large, which waiting does not cure.
// A reload that failed after its write was stored (`e.stored`) only says so.
function writeFailed(e) {
  const refused = e && e.status !== undefined && e.status !== 403;
  if (refused && (e.stored || !unsavedState.on)) toast(MSG_SAVE_FAILED);
  if (refused && e.stored) return;
  showUnsaved(true, keepChanges());
  if (e && e.status === 413) return;
  if (unsavedState.retryT === null) unsavedState.retryT = setTimeout(retryUnsaved, UNSAVED_RETRY_MS);
}

// A write made at edit count `seq` was accepted: when nothing was edited
// since, everything the page holds is stored.
function writeConfirmed(seq) {
  if (seq !== doc.editSeq || doc.savePending) return;
  dropKeptChanges();
  if (unsavedState.on) showUnsaved(false);
}

async function retryUnsaved() {
  unsavedState.retryT = null;
  if (!unsavedState.on) return;
  if (!(await proveProgram())) {
    writeFailed(new Error('no proof'));
    return;
  }
  // A restarted program no longer knows the page's tag: when its document is
  // the text that tag named, take the new name for it, so the write is stored
  // exactly instead of merged from nothing.
  try {
    const r = await req('GET', '/api/data');
    if (r.ok && textPrint(await r.text()) === textPrint(doc.docBase || '')) renameBase(r.headers.get('X-Doc-Tag'));
  } catch (e) {
    writeFailed(e);
    return;
  }
  await save();
}

// Leaving the page: a pending or failed write to the program is kept in storage and sent
// with a request that outlives the page (the browser limits such a body to
// 64 KiB; a larger one waits in storage for the next page).
function leavePage() {
  if (!registry.ready) return;
  // Without the program the write is to this browser's storage, done at once.
  if (!doc.api) {
    if (doc.savePending) save();
    return;
  }
  const pending = doc.savePending || doc.saving > 0;
  if (!pending && !unsavedState.on) return;
  cancelSaveSoon();
  keepChanges();
  if (pending) req('PUT', '/api/data', docText(), doc.docTag, true).catch(() => {});
}

registerPart({
  id: 'unsaved',
  bind() {
    const el = mkEl('div', null, MSG_UNSAVED);
    el.id = 'unsaved';
    el.setAttribute('role', 'alert');
    el.hidden = true;
    document.body.insertBefore(el, $('toast'));
    window.addEventListener('pagehide', leavePage);
    // Hidden may be the last a page sees (a closed app window): write now.
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden' && doc.api && doc.savePending) save();
    });
  },
  loaded(first) {
    if (!first || !unsavedState.deliver) return;
    unsavedState.deliver = false;
    save().then(deliverOthers);
  },
});

Object.assign(globalThis, {
  takeKeptChanges, writeFailed, writeConfirmed,
  // reached by the tests as well
  unsavedState, showUnsaved,
});
})();
