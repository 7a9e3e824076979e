#include "store/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace brovik {
namespace {

// The compact text of a decoded document, or "error: ..." when decoding fails.
std::string roundTrip(std::string_view text) {
  Result<Json> doc = decodeObj(text);
  if (!doc.isOk()) return "error: " + doc.message();
  return encodeJSON(doc->value());
}

std::string numberText(double v) {
  std::string out;
  appendJSONNumber(out, v);
  return out;
}

std::string stringText(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

// `doc` with one to three random edits, each a byte changed, removed or
// inserted (from the bytes JSON syntax turns on), or the text cut there.
std::string damaged(const std::string& doc, std::mt19937& rng) {
  static const char bytes[] = "{}[]\":,\\-.0123456789eE+ \x01\x7f\x80\xffntfu";
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::string m = doc;
  for (size_t k = 0, n = 1 + below(3); k < n && !m.empty(); ++k) {
    size_t at = below(m.size());
    switch (below(4)) {
      case 0:
        m[at] = bytes[below(sizeof bytes - 1)];
        break;
      case 1:
        m.erase(at, 1);
        break;
      case 2:
        m.insert(at, 1, bytes[below(sizeof bytes - 1)]);
        break;
      default:
        m.resize(at);
        break;
    }
  }
  return m;
}

// A document of 30 days, each holding `day`, then `rest` (members after
// "days"): the sound text the damage loops start from.
std::string thirtyDays(const std::string& day, const std::string& rest) {
  std::string doc = "{\"days\":{";
  for (int d = 0; d < 30; ++d) doc += (d ? ",\"2024-01-" : "\"2024-01-") + std::to_string(10 + d) + "\":" + day;
  return doc + "}," + rest + "}";
}

TEST(JsonDecode, DocumentsAndTheirNormalForm) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", "{}"},
      {"null", "{}"},
      {" \t\r\nnull\n", "{}"},
      {"{}", "{}"},
      {" { } ", "{}"},
      {R"({"b":1,"a":{"d":[1,2,{"y":null,"x":true}],"c":false}})",
       R"({"a":{"c":false,"d":[1,2,{"x":true,"y":null}]},"b":1})"},
      // The last of repeated names counts, wherever it stands.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"x":1},"a":[]})", R"({"a":[]})"},
      // Names sort by bytes: upper case before lower, UTF-8 after ASCII.
      {R"({"é":1,"b":2,"B":3,"":4})", "{\"\":4,\"B\":3,\"b\":2,\"é\":1}"},
      // Numbers are doubles.
      {R"({"n":1.0,"m":-0.0,"e":1E2,"f":1e-2,"g":25e-1})", R"({"e":100,"f":0.01,"g":2.5,"m":-0,"n":1})"},
      {R"({"big":9007199254740993})", R"({"big":9007199254740992})"},
      {R"({"big":123456789012345678901})", R"({"big":123456789012345680000})"},
      {R"({"tiny":1e-400,"neg":-1e-400})", R"({"neg":-0,"tiny":0})"},
      {R"({"max":1.7976931348623157e308})", R"({"max":1.7976931348623157e+308})"},
      {R"({"t":1765780000000})", R"({"t":1765780000000})"},
      // Escapes are decoded, then written in the one output form.
      {R"({"s":"\"\\\/\b\f\n\r\t\u0041\u00e9\uAC00"})", R"({"s":"\"\\/\b\f\n\r\tAé가"})"},
      {R"({"s":"\ud83d\ude00"})", "{\"s\":\"\xF0\x9F\x98\x80\"}"},
      // Unpaired surrogate escapes become U+FFFD; what follows stands alone.
      {R"({"s":"\ud800"})", "{\"s\":\"\xEF\xBF\xBD\"}"},
      {R"({"s":"\ud800x"})", "{\"s\":\"\xEF\xBF\xBDx\"}"},
      {R"({"s":"\udc00\ud800"})", "{\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {R"({"s":"\ud800\u0041"})",
       "{\"s\":\"\xEF\xBF\xBD"
       "A\"}"},
      {R"({"s":"\ud800\ud800\udc00"})", "{\"s\":\"\xEF\xBF\xBD\xF0\x90\x80\x80\"}"},
      // Invalid UTF-8 is accepted and becomes U+FFFD, one per bad byte.
      {"{\"s\":\"a\xFF"
       "b\"}",
       "{\"s\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {"{\"s\xC3\":1}", "{\"s\xEF\xBF\xBD\":1}"},
      {"{\"s\":\"\xE2\x82\"}", "{\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"{\"s\":\"\xED\xA0\x80\"}", "{\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      // Invalid UTF-8 next to an escape takes the slow path the same way.
      {"{\"s\":\"\\n\x80\"}", "{\"s\":\"\\n\xEF\xBF\xBD\"}"},
      // Objects in a row sort alike only when they hold the same names in
      // the same order: other orders, other names, a repeated name.
      {R"({"l":[{"b":1,"a":2},{"b":3,"a":4},{"a":5,"b":6},{"b":7,"c":8},{"b":9,"b":10},{"b":11,"a":12}]})",
       R"({"l":[{"a":2,"b":1},{"a":4,"b":3},{"a":5,"b":6},{"b":7,"c":8},{"b":10},{"a":12,"b":11}]})"},
      {R"({"l":[{"b":1,"a":2,"b":3},{"b":4,"a":5,"c":6},{"bb":7,"a":8},{"b":9,"a":10}]})",
       R"({"l":[{"a":2,"b":3},{"a":5,"b":4,"c":6},{"a":8,"bb":7},{"a":10,"b":9}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(roundTrip(c.text), c.want) << "input: " << c.text;
}

TEST(JsonDecode, RefusesWhatIsNotAnObjectDocument) {
  const char* refused[] = {
      "[]",
      "[1]",
      "\"x\"",
      "1",
      "-0",
      "true",
      "false",  // not objects
      " ",
      "\n",
      "{",
      "}",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{,}",  // syntax
      "{\"a\":1}x",
      "{} {}",
      "{\"a\":[1,]}",
      "{\"a\":[1 2]}",
      "{a:1}",
      "{'a':1}",
      "{\"a\":01}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":+1}",
      "{\"a\":-}",
      "{\"a\":1e}",
      "{\"a\":1e+}",
      "{\"a\":0x10}",
      "{\"a\":NaN}",
      "{\"a\":Infinity}",
      "{\"a\":1e400}",
      "{\"a\":-1e400}",
      "{\"a\":tru}",
      "{\"a\":nul}",
      "{\"a\":True}",
      "{\"a\":\"x}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"\\u12g4\"}",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"nl\nhere\"}",  // raw control characters
      "\xEF\xBB\xBF{}",        // a byte-order mark
  };
  for (const char* text : refused) {
    Result<Json> doc = decodeObj(text);
    EXPECT_FALSE(doc.isOk()) << "input: " << text;
    if (!doc.isOk()) {
      EXPECT_FALSE(doc.message().empty());
    }
  }
  EXPECT_FALSE(decodeObj(std::string_view("{\"a\":1}\0", 8)).isOk());
}

TEST(JsonDecode, ErrorsSayWhatAndWhere) {
  EXPECT_EQ(decodeObj("{\"a\":1,}").message(),
            "invalid character '}' looking for beginning of object key string at offset 7");
  EXPECT_EQ(decodeObj("{\"a\":").message(), "unexpected end of JSON input");
  EXPECT_EQ(decodeObj("[1]").message(), "the document is an array, not an object");
  EXPECT_EQ(decodeObj("{\"a\":\"\x01\"}").message(), "invalid character 0x01 in string literal at offset 6");
}

TEST(JsonDecode, NestingIsBounded) {
  auto nested = [](int depth) {
    std::string s = "{\"a\":";
    s += std::string(static_cast<size_t>(depth - 1), '[');
    s += std::string(static_cast<size_t>(depth - 1), ']');
    return s + "}";
  };
  EXPECT_TRUE(decodeObj(nested(kJsonMaxDepth)).isOk());
  Result<Json> deep = decodeObj(nested(kJsonMaxDepth + 1));
  ASSERT_FALSE(deep.isOk());
  EXPECT_NE(deep.message().find("nested too deeply"), std::string::npos);
  // Far beyond the limit must fail cleanly, not exhaust the stack.
  EXPECT_FALSE(decodeObj(std::string(1'000'000, '[')).isOk());
}

TEST(JsonDecode, ValuesReadBack) {
  Result<Json> doc = decodeObj(R"({"settings":{"trayOnClose":true,"limit":400,"theme":"dark"},"list":[1,"x"]})");
  ASSERT_TRUE(doc.isOk());
  const JsonValue* settings = doc->value().find("settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->find("trayOnClose")->asBool());
  EXPECT_EQ(settings->find("limit")->asNumber(), 400);
  EXPECT_EQ(settings->find("theme")->asString(), "dark");
  EXPECT_EQ(settings->find("missing"), nullptr);
  EXPECT_EQ(doc->value().find("list")->elements().size(), 2u);
  // Accessors of another kind answer empty.
  EXPECT_FALSE(settings->find("theme")->asBool());
  EXPECT_EQ(settings->find("limit")->asString(), "");
  // A value outlives the decoder's inputs: the text can go away.
  Json kept;
  {
    std::string text = R"({"name":"아메리카노"})";
    kept = *decodeObj(text);
    text.assign(text.size(), 'x');
  }
  EXPECT_EQ(kept->find("name")->asString(), "아메리카노");
}

TEST(JsonDecode, LargeObjectsFindByName) {
  std::string text = "{";
  for (int i = 999; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i ? "," : "}");
  Result<Json> doc = decodeObj(text);
  ASSERT_TRUE(doc.isOk());
  for (int i = 0; i < 1000; i += 37) EXPECT_EQ(doc->value().find("k" + std::to_string(i))->asNumber(), i);
  EXPECT_EQ(doc->value().find("k1000"), nullptr);
}

// checkObj is decodeObj without the values: the same verdict and the same
// error for every text, or a text refused by one would be stored by the other
// and every later merge with it would fail.
// Strings are scanned several bytes at a time: whatever stops the scan (an
// escape, a quote, a control character, a multi-byte or invalid sequence)
// must count the same at every position in the string and near the end of
// the text, and what surrounds it must stay as it is.
TEST(JsonDecode, StringsReadAlikeAtEveryPosition) {
  const std::string pieces[] = {"\\n", "\\\"", "\\u00e9", "\x7f", "<&>", "\xff", "\xea\xb0\x80\xea\xb0\x80",
                                "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\xe2\x82", "\x01", "\x1f", "\\x"};
  for (const std::string& piece : pieces) {
    Result<Json> alone = decodeJSON("\"" + piece + "\"");
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after = 0; after <= 9; ++after) {
        const std::string head(before, 'a'), tail(after, 'b');
        const std::string text = "\"" + head + piece + tail + "\"";
        Result<Json> got = decodeJSON(text);
        ASSERT_EQ(got.isOk(), alone.isOk()) << text;
        if (!alone.isOk()) {
          // The same complaint, about a byte `before` further on.
          size_t at = alone.message().rfind("offset ");
          ASSERT_NE(at, std::string::npos);
          size_t offset = std::stoul(alone.message().substr(at + 7)) + before;
          EXPECT_EQ(got.message(), alone.message().substr(0, at) + "offset " + std::to_string(offset)) << text;
          continue;
        }
        EXPECT_EQ(std::string(got->value().asString()), head + std::string(alone->value().asString()) + tail) << text;
        // The same string as a member name and inside an object.
        Result<Json> doc = decodeObj("{" + text + ":" + text + "}");
        ASSERT_TRUE(doc.isOk()) << text;
        ASSERT_EQ(doc->value().members().size(), 1u);
        EXPECT_EQ(doc->value().members()[0].name, got->value().asString());
        EXPECT_EQ(doc->value().members()[0].value, got->value());
      }
    }
  }
  // An unterminated string, however long, ends at the end of the text.
  for (size_t n = 0; n <= 17; ++n)
    EXPECT_EQ(decodeJSON("\"" + std::string(n, 'a')).message(), "unexpected end of JSON input");
}

// Digits are read eight at a time: every length, with what may follow them.
TEST(JsonDecode, IntegersOfEveryLength) {
  const std::string digits = "98765432109876543210987";
  for (size_t n = 1; n <= digits.size(); ++n) {
    for (const char* sign : {"", "-"}) {
      for (const char* rest : {"", ".5", "e2", "]"}) {
        std::string number = sign + digits.substr(0, n) + rest;
        if (*rest == ']') number.pop_back();
        double want = 0;
        std::from_chars(number.data(), number.data() + number.size(), want);
        std::string text = *rest == ']' ? "[" + number + "]" : number;
        Result<Json> got = decodeJSON(text);
        ASSERT_TRUE(got.isOk()) << text << ": " << got.message();
        double value = *rest == ']' ? got->value().elements()[0].asNumber() : got->value().asNumber();
        EXPECT_EQ(value, want) << text;
      }
    }
  }
  // Bytes next to the digits in the character table do not pass for digits.
  for (const char* bad : {"[1234567:0]", "[1234567/0]", "[123456789012345:0]", "[1234567\x80]", "[12345678;]"})
    EXPECT_FALSE(decodeJSON(bad).isOk()) << bad;
}

TEST(JsonCheck, GivesDecodeObjsVerdictForEveryText) {
  const std::string deep = "{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  const std::string tooDeep = "{\"a\":" + std::string(1001, '[') + std::string(1001, ']') + "}";
  const std::string longNumber = "{\"a\":" + std::string(400, '9') + "}";
  const std::string texts[] = {
      "",
      "null",
      " \t\r\nnull\n",
      "{}",
      " { \"a\" : [ 1 , -2.50 , 0 , -0.0 , true , false , null , \"x\\u00e9\\n\\\"\\/\" , {} , [] ] } ",
      "{\"bad utf-8 \xff\xc0\":\"\xed\xa0\x80\"}",
      "{\"surrogate\":\"\\udc00\\ud800\"}",
      "{\"a\":1e5}",
      "{\"a\":1E-5}",
      "{\"a\":1e400}",
      "{\"a\":1e-400}",
      deep,
      tooDeep,
      longNumber,
      "   ",
      "[]",
      "\"s\"",
      "12",
      "true",
      "nul",
      "null x",
      "{",
      "{} {}",
      "{\"a\":01}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":-}",
      "{\"a\":+1}",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\u12g4\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"abc}",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{,}",
      "{a:1}",
      "{\"a\":[1,]}",
      "{\"a\":[1}",
      "{\"a\":{]}",
      "{\"a\":tru}",
      "{\"a\":NaN}",
  };
  auto agree = [](const std::string& t) {
    SCOPED_TRACE(t.substr(0, 60));
    Status checked = checkObj(t);
    Result<Json> decoded = decodeObj(t);
    EXPECT_EQ(checked.isOk(), decoded.isOk());
    EXPECT_EQ(checked.message(), decoded.message());
    return checked.isOk();
  };
  for (const std::string& t : texts) agree(t);

  // Damaged documents: random bytes changed, dropped, added or cut off.
  const std::string doc =
      thirtyDays("[{\"id\":\"x\",\"t\":1718070000000,\"mg\":75.5,\"name\":\"\\uc544\xea\xb0\x80\"}]",
                 "\"settings\":{\"limit\":400,\"pinned\":false,\"x\":null}");
  std::mt19937 rng(77);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string m = damaged(doc, rng);
    accepted += agree(m);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(accepted, 100) << "the damage should often hit only a string's content";
}

// A check like an earlier text must give checkObj's verdict and error, and
// the index a check from scratch makes, for every text, whatever of the
// earlier text's bytes it repeats and where: a value taken as checked that
// is not would let a damaged page write into data.json. Returns whether the
// text passed.
bool checksLikeCheckObj(const std::string& before, const std::string& text) {
  SCOPED_TRACE("before " + before.substr(0, 60) + "\ntext   " + text.substr(0, 60));
  JsonCheckIndex beforeIndex, fromScratch, like;
  EXPECT_TRUE(checkObjLike(before, {}, nullptr, &beforeIndex).isOk());
  Status want = checkObjLike(text, {}, nullptr, &fromScratch);
  Status got = checkObjLike(text, before, &beforeIndex, &like);
  EXPECT_EQ(got.isOk(), want.isOk());
  EXPECT_EQ(got.message(), want.message());
  EXPECT_EQ(want.message(), checkObj(text).message());
  EXPECT_EQ(like.textSize, fromScratch.textSize);
  EXPECT_EQ(like.spans.size(), fromScratch.spans.size());
  for (size_t i = 0; i < std::min(like.spans.size(), fromScratch.spans.size()); ++i) {
    EXPECT_EQ(like.spans[i].begin, fromScratch.spans[i].begin) << i;
    EXPECT_EQ(like.spans[i].length, fromScratch.spans[i].length) << i;
  }
  return got.isOk();
}

TEST(JsonCheck, ChecksLikeAnEarlierTextWithCheckObjsVerdict) {
  const std::string days = R"({"d":{"1":[{"t":1},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":[{"a":1},[2],{"a":3}],"x":7})";
  const std::string deep = "{\"a\":" + std::string(999, '[') + std::string(999, ']') + "}";
  struct Case {
    std::string before, text;
  };
  const Case cases[] = {
      {days, days},
      {days, ""},
      {days, "null"},
      {days, "[]"},
      {"", days},
      {R"({"x":7})", days},
      {days, R"({"d":{"1":[{"t":9},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":[{"a":1},[2],{"a":3}],"x":7})"},   // first
      {days, R"({"d":{"1":[{"t":1},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":[{"a":1},[2],{"a":3}],"x":70})"},  // last
      {days, R"({"d":{"1":[{"t":1},{"t":2}],"2":[{"t":33}],"3":{"t":4}},"s":[{"a":1},[2],{"a":3}],"x":7})"},  // middle
      {days, R"({"d":{"1":[{"t":1},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":[{"a":1},[2,5],{"a":3}],"x":7})"},
      {days, R"({"d":{"0":[],"1":[{"t":1},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":[{"a":1},[2],{"a":3}],"x":7})"},
      {days, R"({"d":{"1":[{"t":1},{"t":2}],"3":{"t":4}},"s":[{"a":1},[2],{"a":3}],"x":7})"},  // a day less
      {days, R"({"d":{"1":[{"t":1},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":[[2],{"a":1},{"a":3}],"x":7})"},
      {days, R"({"d":{"1":[{"t":1},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":[{"a":1}[2],{"a":3}],"x":7})"},
      {days, R"({"d":{"1":[{"t":1},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":{"a":1},[2],{"a":3}],"x":7})"},
      {days, R"({"d":{"1":[{"t":1},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":[{"a":1},[2],{"a":3}],"x":7}})"},
      {days, R"({"d":{"1":[{"t":1},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":[{"a":1},[2],{"a":3}],"x":7)"},
      {days, R"({"d":{"1":[{"t":1},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":[{"a":1},[2],{"a":3}],"x":7} )"},
      // The repeated bytes sit one level higher or lower, or inside a string.
      {days, R"({"d":[{"t":1},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":[{"a":1},[2],{"a":3}],"x":7})"},
      {days, R"({"e":{"d":{"1":[{"t":1},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":[{"a":1},[2],{"a":3}],"x":7}})"},
      {days, R"({"d":{"1":"[{\"t\":1},{\"t\":2}]","2":[{"t":3}],"3":{"t":4}},"s":[{"a":1},[2],{"a":3}],"x":7})"},
      {days, R"({"q":"{"d":{"1":[{"t":1},{"t":2}],"2":[{"t":3}],"3":{"t":4}},"s":[{"a":1},[2],{"a":3}],"x":7})"},
      // Nesting: repeated one level deeper than it was is too deep.
      {deep, deep},
      {deep, "{\"a\":[" + deep.substr(5, deep.size() - 6) + "]}"},
  };
  for (const Case& c : cases) checksLikeCheckObj(c.before, c.text);

  // A text of tiny lists at the indexed depth gets no index (it would take
  // as much memory as the text); its verdict is the same.
  std::string tiny = "{\"d\":{";
  for (int i = 0; i < 3000; ++i) tiny += (i ? ",\"" : "\"") + std::to_string(i) + "\":[]";
  tiny += "}}";
  JsonCheckIndex none;
  EXPECT_TRUE(checkObjLike(tiny, {}, nullptr, &none).isOk());
  EXPECT_TRUE(none.spans.empty());
  EXPECT_EQ(none.textSize, 0u);
  checksLikeCheckObj(tiny, tiny);

  // A stale index (of a text of another size) is not used.
  JsonCheckIndex stale;
  ASSERT_TRUE(checkObjLike(R"({"d":{"1":[1]}})", {}, nullptr, &stale).isOk());
  EXPECT_EQ(checkObjLike(R"({"d":{"1":[1}})", R"({"d":{"1":[1}}xy)", &stale, nullptr).message(),
            checkObj(R"({"d":{"1":[1}})").message());

  // Damaged documents against the sound one, and the sound one against each
  // damaged one that passes.
  const std::string doc = thirtyDays(
      "[{\"id\":\"x\",\"t\":1718070000000,\"mg\":75.5},[{\"a\":[1,[2]]}],{\"name\":\"\\uc544\xea\xb0\x80\"}]",
      "\"sleeps\":[{\"a\":1},{\"b\":[2]}],\"settings\":{\"limit\":400,\"pinned\":false,\"x\":null}");
  std::mt19937 rng(79);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string m = damaged(doc, rng);
    if (checksLikeCheckObj(doc, m)) {
      ++accepted;
      checksLikeCheckObj(m, doc);
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(accepted, 100) << "the damage should often hit only a string's content";
}

// Decoding like a reference must give decodeObj's verdict, error and value
// for every text, whatever of the reference's bytes it repeats and where.
// Returns whether the text decoded.
bool decodesLikeDecodeObj(const JsonReference& ref, const std::string& text) {
  SCOPED_TRACE(text.substr(0, 80));
  Result<Json> got = ref.decodeLike(text);
  Result<Json> want = decodeObj(text);
  EXPECT_EQ(got.isOk(), want.isOk());
  EXPECT_EQ(got.message(), want.message());
  if (!got.isOk() || !want.isOk()) return false;
  EXPECT_EQ(encodeJSON(**got), encodeJSON(**want));
  EXPECT_TRUE(**got == **want);
  return true;
}

TEST(JsonReference, DecodesLikeDecodeObj) {
  const std::string deep = "{\"a\":" + std::string(999, '[') + std::string(999, ']') + "}";
  const std::string deeper = "{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  const std::string list = R"({"d":{"1":[{"id":"a","t":1},{"id":"b","t":2},{"id":"c","t":3}],"2":[{"id":"e"}]}})";
  struct Case {
    std::string ref, text;
  };
  const Case cases[] = {
      {list, list},
      {"", list},
      {list, ""},
      {list, "null"},
      {list, "{}"},
      {list, R"({"d":{"1":[{"id":"a","t":1},{"id":"b","t":5},{"id":"c","t":3}],"2":[{"id":"e"}]}})"},  // changed
      {list, R"({"d":{"1":[{"id":"x"},{"id":"a","t":1},{"id":"b","t":2},{"id":"c","t":3}],"2":[{"id":"e"}]}})"},
      {list, R"({"d":{"1":[{"id":"a","t":1},{"id":"c","t":3}],"2":[{"id":"e"}]}})"},  // one deleted
      {list, R"({"d":{"1":[{"id":"c","t":3}],"2":[{"id":"e"}]}})"},                   // two deleted
      {list, R"({"d":{"2":[{"id":"e"}],"1":[{"id":"a","t":1},{"id":"b","t":2},{"id":"c","t":3}]}})"},
      {list, R"({"d":{"1":[{"id":"e"}],"2":[{"id":"a","t":1},{"id":"b","t":2},{"id":"c","t":3}]}})"},
      {list, R"({"d":{"1":{"id":"a","t":1}},"e":[[{"id":"a","t":1}]]})"},  // other kinds at the same place
      {list, R"({"d":{"1":[{"id":"a","t":1},{"id":"b","t":2},{"id":"c","t":3}],"2":[{"id":"e"}]}} )"},
      {list, R"({"d":{"1":[{"id":"a","t":1},{"id":"b","t":2},{"id":"c","t":3}],"2":[{"id":"e"}]}}x)"},
      {list, R"({"d":{"1":[{"id":"a","t":1},{"id":"b","t":2},{"id":"c","t":3}],"2":[{"id":"e"}])"},
      {list, R"({"d":{"1":[{"id":"a","t":1},{"id":"b","t":2},{"id":"c","t":3}]x"2":[{"id":"e"}]}})"},
      {list, R"({"d":{"1":[{"id":"a","t":1},{"id":"b","t":2},{"id":"c","t":3})"},  // ends after a repeat
      {list, R"({"d":{"1":[{"id":"a","t":1},{"id":"b","t":2},{"id":"c","t")"},
      {list, R"({"d" : { "1" : [ {"id":"a","t":1} , {"id":"b","t":2} ] } })"},
      // Repeated names: the last counts, on either side.
      {R"({"a":[1],"a":[2]})", R"({"a":[2]})"},
      {R"({"a":[1],"a":[2]})", R"({"a":[1]})"},
      {R"({"a":[1]})", R"({"a":[1],"a":[2],"a":[1]})"},
      // The repeated bytes of a number are not the number.
      {R"({"a":[12],"b":12})", R"({"a":[123],"b":123})"},
      // Escapes and invalid UTF-8, repeated and changed.
      {"{\"a\\u0062\":[\"\\n\xff\"],\"c\":[\"\xed\xa0\x80\"]}", "{\"a\\u0062\":[\"\\n\xff\"],\"c\":[\"\xed\xa0\x81\"]}"},
      // Repeated bytes one level deeper than in the reference: too deep.
      {deep, deep},
      {deep, "{\"a\":[" + deep.substr(5, deep.size() - 6) + "]}"},
  };
  for (const Case& c : cases) {
    Result<JsonReference> ref = JsonReference::decode(c.ref);
    ASSERT_TRUE(ref.isOk()) << c.ref.substr(0, 80);
    EXPECT_EQ(encodeJSON(*ref->doc()), roundTrip(c.ref));
    decodesLikeDecodeObj(*ref, c.text);
  }
  EXPECT_EQ(JsonReference::decode(deeper).message(), decodeObj(deeper).message());
  EXPECT_EQ(JsonReference::decode("{\"a\":1,}").message(), decodeObj("{\"a\":1,}").message());
  EXPECT_EQ(JsonReference::decode("[]").message(), decodeObj("[]").message());

  // Damaged documents against the sound one, and the sound one against each
  // damaged one that decodes.
  const std::string doc = thirtyDays(
      "[{\"id\":\"x\",\"t\":1718070000000,\"mg\":75.5},[{\"a\":[1,[2]]}],{\"name\":\"\\uc544\xea\xb0\x80\"}]",
      "\"settings\":{\"limit\":400,\"pinned\":false,\"x\":null}");
  Result<JsonReference> sound = JsonReference::decode(doc);
  ASSERT_TRUE(sound.isOk());
  std::mt19937 rng(78);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string m = damaged(doc, rng);
    if (decodesLikeDecodeObj(*sound, m)) {
      ++accepted;
      Result<JsonReference> asReference = JsonReference::decode(m);
      ASSERT_TRUE(asReference.isOk());
      decodesLikeDecodeObj(*asReference, doc);
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(accepted, 100) << "the damage should often hit only a string's content";
}

// What is the point of decoding like a reference: unchanged lists are the
// reference's own values, and what changed is not.
TEST(JsonReference, UnchangedListsAreTheReferences) {
  const std::string base = R"({"d":{"1":[{"id":"a","t":1},{"id":"b"}],"2":[{"id":"c"}],"3":[{"id":"e"},{"id":"f"}]}})";
  const std::string side = R"({"d":{"1":[{"id":"a","t":1},{"id":"b"}],"2":[{"id":"C"}],"3":[{"id":"x"},{"id":"f"}]}})";
  Result<JsonReference> ref = JsonReference::decode(base);
  ASSERT_TRUE(ref.isOk());
  Result<Json> doc = ref->decodeLike(side);
  ASSERT_TRUE(doc.isOk());
  const JsonValue& was = *ref->doc()->find("d");
  const JsonValue& now = *(*doc)->find("d");
  auto items = [](const JsonValue& days, const char* key) { return days.find(key)->elements().data(); };
  EXPECT_EQ(items(now, "1"), items(was, "1"));
  EXPECT_NE(items(now, "2"), items(was, "2"));
  EXPECT_NE(items(now, "3"), items(was, "3"));
  EXPECT_EQ(now.find("3")->elements()[1].members().data(), was.find("3")->elements()[1].members().data());
  // The whole text repeated: the reference's root.
  EXPECT_EQ((*ref->decodeLike(base))->members().data(), ref->doc()->members().data());
}

TEST(JsonEquality, DeepStructuralEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"", "{}", true},
      {"null", "{}", true},
      {"{ \"a\" : [ 1 , 2 ] }", "{\"a\":[1,2]}", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1})", R"({"a":1.0})", true},
      {R"({"a":1})", R"({"a":1e0})", true},
      {R"({"a":0})", R"({"a":-0})", true},
      {R"({"a":"é"})", R"({"a":"\u00e9"})", true},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", true},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {R"({"a":[1]})", R"({"a":[1,1]})", false},
      {R"({"a":1})", R"({"a":"1"})", false},
      {R"({"a":null})", R"({})", false},
      {R"({"a":null})", R"({"a":false})", false},
      {R"({"a":0})", R"({"a":false})", false},
      {R"({"a":{}})", R"({"a":[]})", false},
      {R"({"a":"x"})", R"({"a":"X"})", false},
      {R"({"a":{"x":1}})", R"({"a":{"x":1,"y":1}})", false},
      {R"({"a":9007199254740993})", R"({"a":9007199254740992})", true},  // the same double
      {"[]", "{}", false},
      {"[]", "[]", false},  // identical bytes, but not a document
      {"{", "{", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameJSON(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(sameJSON(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(JsonString, EscapesAndRepairs) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // U+2027 and U+202A stay
      {"아메리카노 é ß 😀", "\"아메리카노 é ß 😀\""},
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF, the last code point
      {"\xEE\x80\x80", "\"\xEE\x80\x80\""},          // U+E000, just after the surrogates
      {"\xED\x9F\xBF", "\"\xED\x9F\xBF\""},          // U+D7FF, just before them
      // Invalid UTF-8: one U+FFFD for each byte that cannot begin a sequence.
      {"\x80", "\"\xEF\xBF\xBD\""},  // lone continuation
      {"a\xBF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},                       // lone continuation
      {"\xC3", "\"\xEF\xBF\xBD\""},  // truncated at the end
      {"\xE2\x82"
       "x",
       "\"\xEF\xBF\xBD\xEF\xBF\xBDx\""},                                             // truncated 3-byte
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // truncated 4-byte
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong NUL
      {"\xC1\xBF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong 2-byte
      {"\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong 3-byte
      {"\xF0\x80\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong 4-byte
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // encoded surrogate D800
      {"\xED\xBF\xBF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // encoded surrogate DFFF
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // U+110000
      {"\xF5\x80\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // F5 never leads
      {"\xFE\xFF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE2\x80<", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\u003c\""},  // a cut sequence before an escape
      // Right after other sequences: what ends a run of them.
      {"가나\xE2\x80\xA8다", "\"가나\\u2028다\""},
      {"가나\xBF다\xEA\xB0", "\"가나\xEF\xBF\xBD다\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"가\"나<\x01", "\"가\\\"나\\u003c\\u0001\""},
  };
  for (const Case& c : cases) EXPECT_EQ(stringText(c.in), c.want) << "input bytes: " << c.in;
}

// Strings are written by skipping runs of bytes that need nothing: each
// byte must be written the same wherever it stands in the string.
// The writer takes room for a string as it is, and for the worst of the
// rest only at the first byte it writes otherwise: wherever that byte falls,
// and however little room the output has left, nothing is lost.
TEST(JsonString, EscapesWrittenWhateverRoomIsLeft) {
  for (size_t plain = 0; plain <= 9; ++plain) {
    for (size_t escaped : {1, 2, 3, 9, 40}) {
      const std::string text = std::string(plain, 'a') + std::string(escaped, '<') + "b\xff";
      // Capacity for the text as it is and up to 12 bytes more.
      for (size_t room = text.size() + 3; room <= text.size() + 15; ++room) {
        std::string want = "x\"" + std::string(plain, 'a');
        for (size_t i = 0; i < escaped; ++i) want += "\\u003c";
        want += "b\xef\xbf\xbd\"";
        std::string out = "x";
        out.reserve(room);
        appendJSONString(out, text);
        EXPECT_EQ(out, want) << plain << " " << escaped << " " << room;
      }
    }
  }
}

TEST(JsonString, EveryByteAlikeAtEveryPosition) {
  std::vector<std::string> pieces;
  for (int b = 0; b < 0x80; ++b) pieces.push_back(std::string(1, static_cast<char>(b)));
  for (const char* p : {"\xe2\x80\xa8", "\xea\xb0\x80", "\xff", "\xc3", "\xf0\x9f\x98\x80"}) pieces.push_back(p);
  for (const std::string& piece : pieces) {
    std::string alone = stringText(piece);
    alone = alone.substr(1, alone.size() - 2);
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string head(before, 'a'), tail(after, 'b');
        EXPECT_EQ(stringText(head + piece + tail), "\"" + head + alone + tail + "\"")
            << "byte " << static_cast<int>(static_cast<unsigned char>(piece[0])) << " after " << before;
      }
    }
  }
}

TEST(JsonNumber, ShortestFormsAndBoundaries) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100, "100"},
      {1765780000000, "1765780000000"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {0.0000012345, "0.0000012345"},
      {0.0000001, "1e-7"},
      {0.00000099, "9.9e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(numberText(c.v), c.want) << "value " << c.v;
}

TEST(JsonNumber, EveryFiniteDoubleReadsBackBitForBit) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    // Every fourth value lies around the switch between the two forms (1e-6 .. 1e21).
    if (i % 4 == 1) bits = (bits & 0x800FFFFFFFFFFFFFull) | (uint64_t{rng() % 110 + 990} << 52);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string text = numberText(v);
    double back = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    ASSERT_EQ(ptr, text.data() + text.size()) << text;
    uint64_t backBits;
    std::memcpy(&backBits, &back, sizeof back);
    ASSERT_EQ(backBits, bits) << text;
    // And the document parser reads it back the same.
    Result<Json> doc = decodeObj("{\"n\":" + text + "}");
    ASSERT_TRUE(doc.isOk()) << text;
    ASSERT_EQ(numberText(doc->value().find("n")->asNumber()), text);
  }
}

TEST(JsonWrite, IndentedForm) {
  Result<Json> doc = decodeObj(R"({"b":[1,{"c":"x"}],"a":{},"e":[],"d":null})");
  ASSERT_TRUE(doc.isOk());
  std::string out;
  appendJSONIndented(out, doc->value(), " ");
  EXPECT_EQ(out, "{\n \"a\": {},\n \"b\": [\n  1,\n  {\n   \"c\": \"x\"\n  }\n ],\n \"d\": null,\n \"e\": []\n}");
  out.clear();
  appendJSONIndented(out, doc->value(), "");
  EXPECT_EQ(out, encodeJSON(doc->value()));
}

TEST(JsonArena, BuiltValuesSortAndCopy) {
  JsonArena arena;
  std::string name = "zeta";
  JsonMember members[] = {
      {name, arena.string("last")},
      {"alpha", JsonValue::number(1)},
      {"zeta", JsonValue::boolean(true)},
  };
  JsonValue obj = arena.object(members);
  name = "XXXX";  // names were copied
  JsonValue list[] = {obj, JsonValue(), JsonValue::emptyArray(), JsonValue::emptyObject()};
  EXPECT_EQ(encodeJSON(arena.array(list)), R"([{"alpha":1,"zeta":true},null,[],{}])");
}

}  // namespace
}  // namespace brovik
