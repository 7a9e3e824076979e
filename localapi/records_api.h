// The user's records in and out over HTTP: export, import and the restorable
// snapshots. Every change goes through the store's write (Store::rewrite),
// so it is backed up, durable, raises the version (open pages reload) and
// reaches sync like a page's write. Refusals are 400 with a Korean text for
// the user (plain text), and change nothing.
#pragma once

#include "base/http.h"
#include "store/store.h"

namespace brovik {

// GET /api/export?format=json: the document exactly as stored, as the
// download "brovik-YYYY-MM-DD.json" (the store's local date).
// GET /api/export?format=csv&kind=drinks|sleep|naps|sessions: that kind as
// CSV (store/records.h), as "brovik-YYYY-MM-DD-<kind>.csv".
void handleExport(Store& store, const Request& req, Response& res);

// POST /api/import?format=json (body: a record document) or
// ?format=csv&kind=... (body: a CSV file of that kind): the union with the
// stored records (a record already present keeps its local value). Answers
// {"added":N,"unchanged":M,"kinds":{"<kind>":{"added":..,"unchanged":..},..},
// "ver":V}; with "dryRun=1" the same counts without writing. A body above
// kMaxDocumentBytes is 413.
void handleImport(Store& store, Request& req, Response& res);

// GET /api/backups: [{"name","time" (ms),"size","counts":{kind:N}}], newest
// first.
void handleBackups(Store& store, Response& res);

// POST /api/backups/restore {"name":..,"mode":"merge"|"replace"}: "merge"
// adds the snapshot's records as an import does (same answer); "replace"
// first keeps the current document as a snapshot, then stores the
// snapshot's whole document, and answers {"undo":"<that snapshot's name>",
// "counts":{..},"ver":V}. Only names the listing holds are taken.
void handleRestore(Store& store, const Request& req, Response& res);

}  // namespace brovik
