// The HTTP face of the record store: the path "/api/data" (status codes and
// the document headers; the store itself knows nothing of HTTP).
#pragma once

#include "base/http.h"
#include "store/store.h"

namespace brovik {

// The handler of "/api/data" for every method: GET answers the document with
// its version in "X-Local-Ver" and its tag in "X-Doc-Tag" (a page that sends
// the tag it holds in "X-Doc-Base" keeps one line of tags); PUT stores the
// body, merged against the text named by the request's "X-Doc-Base" when
// given (413 beyond kMaxDocumentBytes, 400 with the error's text for a bad
// document or a failed write, 204 with "X-Local-Ver", "X-Doc-Tag" naming the
// body when a tag was sent, and "X-Reload: 1" when the page must reload;
// 409 with "X-Need-Base: 1" and nothing stored when the request says
// "X-Can-Send-Base: 1" and the store no longer keeps the tag's text). POST
// takes such a text back (the base the page holds) and answers 204 with the
// "X-Doc-Tag" naming it, to be sent with the write again (413 and 400 as for
// PUT). Anything else is 405.
// Never throws for a store failure. A PUT takes the request's body over (no
// copy of up to 8 MiB).
void handleData(Store& store, Request& req, Response& res);

}  // namespace brovik
