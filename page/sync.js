
// ---- Account sync status poll -----------------------------------------------
// Until the sync panel of the settings lands, the poll only reports the
// store's version, so documents changed behind the page are still picked up.

// Resolves once the status was looked at (never rejects).
function pollSync() {
  if (!api) return Promise.resolve();
  // A status read while a write of this page was queued or in flight, or
  // answered after a new write began, may show the version from before that
  // write: it says nothing about changes behind the page.
  const seq = editSeq;
  const idle = saving === 0 && setT === null;
  return req('GET', '/api/sync')
    .then((r) => (r.ok ? r.json() : null))
    .then((st) => { if (st && idle && seq === editSeq) noticeLocalVer(st.localVer); })
    .catch(() => {});
}

registerPart({
  id: 'sync',
  loaded(first) {
    if (first) pollSync();
  },
  poll: pollSync,
});
