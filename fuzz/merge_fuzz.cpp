// libFuzzer target for document decoding, writing and the three-way merge.
// The input is up to three documents separated by NUL bytes (a byte no JSON
// text holds outside a string, where it is refused anyway): base, ours,
// theirs. Beyond "no crash, no sanitizer report" it checks the properties
// the store relies on:
//   - the validate-only check (checkObj) judges every text as decodeObj does;
//   - a decoded document, written and decoded again, writes the same bytes;
//   - decoding like a reference (the base) gives decodeObj's verdict, error
//     and value, whatever the two texts share;
//   - checking like the base (checkObjLike with its index) gives checkObj's
//     verdict and error;
//   - the merge of three decodable texts succeeds, writes what the merge of
//     the values decoded one by one writes, and its result decodes and is a
//     fixed point: merging it with itself gives it back.
// Run through scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/json.h"
#include "store/merge.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "merge_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The written form of a decodable text, checked for stability.
bool writtenForm(std::string_view text, std::string& out) {
  brovik::Result<brovik::Json> doc = brovik::decodeObj(text);
  // The check that guards stored texts must judge exactly as the decoder.
  brovik::Status checked = brovik::checkObj(text);
  if (checked.isOk() != doc.isOk() || checked.message() != doc.message())
    fail("checkObj and decodeObj disagree", checked.message() + " / " + doc.message());
  if (!doc.isOk()) return false;
  out = brovik::encodeJSON(doc->value());
  brovik::Result<brovik::Json> again = brovik::decodeObj(out);
  if (!again.isOk()) fail("written document does not decode", out);
  if (brovik::encodeJSON(again->value()) != out) fail("writing is not stable", out);
  if (!(again->value() == doc->value())) fail("written document decodes to another value", out);
  if (!brovik::sameJSON(text, out)) fail("sameJSON denies a document its written form", out);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view part[3];
  for (int i = 0; i < 3; ++i) {
    size_t cut = i < 2 ? input.find('\0') : std::string_view::npos;
    part[i] = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  }

  bool all = true;
  std::string written;
  for (std::string_view p : part) all = writtenForm(p, written) && all;

  brovik::Result<brovik::JsonReference> ref = brovik::JsonReference::decode(part[0]);
  brovik::Result<brovik::Json> doc[3] = {brovik::decodeObj(part[0]), brovik::decodeObj(part[1]),
                                         brovik::decodeObj(part[2])};
  if (ref.isOk() != doc[0].isOk() || ref.message() != doc[0].message())
    fail("a reference decodes otherwise than decodeObj", ref.message() + " / " + doc[0].message());
  if (ref.isOk()) {
    for (int i = 0; i < 3; ++i) {
      brovik::Result<brovik::Json> like = ref->decodeLike(part[i]);
      if (like.isOk() != doc[i].isOk() || like.message() != doc[i].message())
        fail("decoding like the base disagrees with decodeObj", like.message() + " / " + doc[i].message());
      if (like.isOk() && brovik::encodeJSON(**like) != brovik::encodeJSON(**doc[i]))
        fail("decoding like the base gives another value", part[i]);
    }
  }

  brovik::JsonCheckIndex baseIndex;
  if (brovik::checkObjLike(part[0], {}, nullptr, &baseIndex).isOk()) {
    for (int i = 1; i < 3; ++i) {
      brovik::Status like = brovik::checkObjLike(part[i], part[0], &baseIndex, nullptr);
      if (like.isOk() != doc[i].isOk() || like.message() != doc[i].message())
        fail("checking like the base disagrees with decodeObj", like.message() + " / " + doc[i].message());
    }
  }

  brovik::Result<std::string> merged = brovik::merge3JSON(part[0], part[1], part[2]);
  if (merged.isOk() != all) fail("merge3JSON and decodeObj disagree on the inputs", merged.message());
  if (!merged.isOk()) return 0;
  if (*merged != brovik::encodeJSON(*brovik::merge3(*doc[0], *doc[1], *doc[2])))
    fail("merge3JSON writes otherwise than the merge of the decoded values", *merged);
  if (!writtenForm(*merged, written) || written != *merged) fail("merge result is not in written form", *merged);
  brovik::Result<std::string> again = brovik::merge3JSON(*merged, *merged, *merged);
  if (!again.isOk() || *again != *merged) fail("merge result is not a fixed point", *merged);
  return 0;
}
