
// ---- Account sync status poll -----------------------------------------------
// Until the sync panel of the settings lands, the poll only reports the
// store's version, so documents changed behind the page are still picked up.

// Resolves once the status was looked at (never rejects).
function pollSync() {
  if (!api) return Promise.resolve();
  return req('GET', '/api/sync')
    .then((r) => (r.ok ? r.json() : null))
    .then((st) => { if (st) noticeLocalVer(st.localVer); })
    .catch(() => {});
}

registerPart({
  id: 'sync',
  loaded(first) {
    if (first) pollSync();
  },
  poll: pollSync,
});
