#include "store/store.h"

#include <charconv>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/fs.h"
#include "store/json.h"
#include "store/merge.h"

namespace brovik {
namespace {

std::filesystem::path withSuffix(const std::filesystem::path& file, const char* suffix) {
  std::filesystem::path p = file;
  p += suffix;
  return p;
}

void removeQuietly(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

// Most comparisons are between a text and itself (the page wrote or read the
// current text), so pointer and byte equality answer before any decoding.
bool sameDoc(const Text& a, const Text& b) {
  if (a == b || *a == *b) return true;
  return sameJSON(*a, *b);
}

// Refused texts are rare, so the error text always comes from decodeObj;
// the quick scan only spares building (and freeing) a tree for the usual
// good document.
Status checkDoc(std::string_view text) {
  if (surelyDocument(text)) return {};
  auto decoded = decodeObj(text);
  if (!decoded.isOk()) return decoded.status();
  return {};
}

// Bytes that may stand in a string as they are. Bytes from 0x80 count too:
// invalid UTF-8 is accepted (and repaired when the document is rewritten).
struct StringBytes {
  bool plain[256];
  constexpr StringBytes() : plain() {
    for (int i = 0; i < 256; ++i) plain[i] = i >= 0x20 && i != '"' && i != '\\';
  }
};
constexpr StringBytes kStringBytes;

std::string randomTagPrefix() {
  std::random_device random;
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, random(), 36).ptr;
  return std::string(buf, end) + '.';
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

}  // namespace

// A second reader of JSON beside decodeObj, only to check page bodies: the
// page sends the whole document after every change, and decoding builds a
// tree of it only to throw it away, about three times as slow as this scan
// and slower than the durable write of a 1 MiB document itself. Anything the
// scan is not sure of goes to decodeObj, which stays the one judge.
bool surelyDocument(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  if (p == end) return true;
  auto skipSpace = [&] {
    while (p != end && isSpace(*p)) ++p;
  };
  auto word = [&](std::string_view w) {
    if (static_cast<size_t>(end - p) < w.size() || std::memcmp(p, w.data(), w.size()) != 0) return false;
    p += w.size();
    return true;
  };
  auto string = [&] {  // at the opening quote
    ++p;
    for (;;) {
      while (p != end && kStringBytes.plain[*p]) ++p;
      if (p == end) return false;
      if (*p == '"') {
        ++p;
        return true;
      }
      if (*p != '\\' || end - p < 2) return false;  // a control character or a cut escape
      switch (p[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p += 2;
          break;
        case 'u':
          if (end - p < 6 || !isHex(p[2]) || !isHex(p[3]) || !isHex(p[4]) || !isHex(p[5])) return false;
          p += 6;
          break;
        default:
          return false;
      }
    }
  };
  auto number = [&] {
    if (*p == '-') ++p;
    if (p == end || !isDigit(*p)) return false;
    const auto* digits = p;
    if (*p == '0') ++p;
    else
      while (p != end && isDigit(*p)) ++p;
    // Numbers near the limits of a double are left to the decoder.
    if (p - digits > 300) return false;
    if (p != end && *p == '.') {
      ++p;
      if (p == end || !isDigit(*p)) return false;
      while (p != end && isDigit(*p)) ++p;
    }
    return p == end || (*p != 'e' && *p != 'E');
  };

  skipSpace();
  if (p == end) return false;
  if (*p == 'n') {
    if (!word("null")) return false;
    skipSpace();
    return p == end;
  }
  if (*p != '{') return false;

  constexpr int kDepth = 256;  // well below the decoder's limit
  char open[kDepth];           // '{' or '[' for each open container
  int depth = 0;
  enum { kValue, kKey, kAfter } state = kValue;
  for (;;) {
    if (state == kKey) {
      if (p == end || *p != '"' || !string()) return false;
      skipSpace();
      if (p == end || *p != ':') return false;
      ++p;
      skipSpace();
      state = kValue;
    }
    if (state == kValue) {
      if (p == end) return false;
      switch (*p) {
        case '{':
        case '[': {
          if (depth == kDepth) return false;
          const char c = static_cast<char>(*p);
          open[depth++] = c;
          ++p;
          skipSpace();
          if (p != end && *p == (c == '{' ? '}' : ']')) {
            ++p;
            --depth;
            state = kAfter;
          } else {
            state = c == '{' ? kKey : kValue;
          }
          continue;
        }
        case '"':
          if (!string()) return false;
          break;
        case 't':
          if (!word("true")) return false;
          break;
        case 'f':
          if (!word("false")) return false;
          break;
        case 'n':
          if (!word("null")) return false;
          break;
        default:
          if (!number()) return false;
      }
      state = kAfter;
    }
    // kAfter: a value has ended.
    skipSpace();
    if (depth == 0) return p == end;
    if (p == end) return false;
    if (*p == ',') {
      ++p;
      skipSpace();
      state = open[depth - 1] == '{' ? kKey : kValue;
    } else if (*p == (open[depth - 1] == '{' ? '}' : ']')) {
      ++p;
      --depth;
      state = kAfter;
    } else {
      return false;
    }
  }
}

Store::Store(std::filesystem::path file, Text text)
    : path_(std::move(file)),
      tmpPath_(withSuffix(path_, ".tmp")),
      bakPath_(withSuffix(path_, ".bak")),
      bakTmpPath_(withSuffix(path_, ".bak.tmp")),
      cur_(text),
      served_(std::move(text)),
      tagPrefix_(randomTagPrefix()) {}

std::string Store::tagLocked(const Text& text) {
  // Reloads and writes of the same text by several pages share one entry.
  if (kept_.empty() || kept_.back().text != text) {
    kept_.push_back({nextSerial_++, text});
    if (kept_.size() > kKeptTexts) kept_.pop_front();
  }
  return tagPrefix_ + std::to_string(kept_.back().serial);
}

Text Store::keptLocked(std::string_view tag) const {
  if (!tag.starts_with(tagPrefix_)) return nullptr;
  tag.remove_prefix(tagPrefix_.size());
  std::uint64_t serial = 0;
  auto [end, ec] = std::from_chars(tag.data(), tag.data() + tag.size(), serial);
  if (ec != std::errc() || end != tag.data() + tag.size()) return nullptr;
  for (const KeptText& k : kept_)
    if (k.serial == serial) return k.text;
  return nullptr;
}

StoredDoc Store::get() {
  std::lock_guard lock(mu_);
  served_ = cur_;
  return {cur_, ver_, tagLocked(cur_)};
}

StoredDoc Store::snapshot() const {
  std::lock_guard lock(mu_);
  return {cur_, ver_, {}};
}

std::int64_t Store::version() const {
  std::lock_guard lock(mu_);
  return ver_;
}

void Store::setOnChange(std::function<void()> onChange) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(onChange);
}

Result<PutOutcome> Store::putFromUI(Text body, std::string_view baseTag) {
  if (!body) return Status::error("no document");
  // Large bodies are checked under the lock, while their bytes are already
  // on their way to the disk (see writeCheckedLocked).
  const bool checkFirst = body->size() < kOverlapBytes;
  if (checkFirst) {
    if (Status st = checkDoc(*body); !st.isOk()) return st;
  }

  PutOutcome out;
  Status written;
  std::function<void()> onChange;
  {
    std::lock_guard lock(mu_);
    Text base = served_;
    if (!baseTag.empty()) {
      // A text no longer kept: the empty document as base keeps everything
      // both sides hold rather than reading the other side's new entries as
      // deleted by the page.
      base = keptLocked(baseTag);
      if (!base) base = makeText(std::string());
    }
    out.reload = !sameDoc(base, cur_);
    if (out.reload) {
      if (!checkFirst) {
        if (Status st = checkDoc(*body); !st.isOk()) return st;
      }
      // The page's edits since its base win; the store's changes that the
      // page did not touch survive.
      auto merged = merge3JSON(*base, *body, *cur_);
      if (!merged.isOk()) return merged.status();
      written = writeLocked(makeText(std::move(merged).value()));
    } else if (checkFirst) {
      written = writeLocked(body);
    } else {
      written = writeCheckedLocked(body);
    }
    // The page holds its own body, not the merge result: if the merge added
    // anything, the page's next write is merged again and asks for a reload
    // (unless the page reloaded in between).
    if (written.isOk()) {
      served_ = body;
      out.tag = tagLocked(body);
    }
    out.ver = ver_;
    onChange = onChange_;
  }
  if (!written.isOk()) return written;
  if (onChange) onChange();
  return out;
}

Result<Text> Store::applySync(const Text& base, const Text& remote) {
  if (!base || !remote) return Status::error("no document");
  std::lock_guard lock(mu_);
  Text next = remote;
  if (!sameDoc(base, cur_)) {
    // Local edits made while the sync engine talked to the server win.
    auto merged = merge3JSON(*base, *cur_, *remote);
    if (!merged.isOk()) return merged.status();
    next = makeText(std::move(merged).value());
  }
  if (sameDoc(next, cur_)) return cur_;
  if (Status st = writeLocked(next); !st.isOk()) return st;
  return cur_;
}

Status Store::writeLocked(const Text& text) {
  backupLocked();
  if (Status st = writeFile(tmpPath_, *text, /*flushToDisk=*/true); !st.isOk()) return st;
  return installLocked(text);
}

Status Store::writeCheckedLocked(const Text& text) {
  // Flushing waits on the disk and checking keeps a processor busy, for about
  // the same time at these sizes; doing both at once (and the backup while
  // the flush still runs) keeps a page write close to the bare write.
  Status staged, checked;
  {
    std::jthread writer;  // joins when leaving this block, also by an exception
    try {
      writer = std::jthread([&] { staged = writeFile(tmpPath_, *text, /*flushToDisk=*/true); });
    } catch (const std::system_error&) {  // no thread to be had: one after the other
      if (Status st = checkDoc(*text); !st.isOk()) return st;
      return writeLocked(text);
    }
    checked = checkDoc(*text);
    // A refused body must leave the backup alone too.
    if (checked.isOk()) backupLocked();
  }
  if (!checked.isOk()) {
    if (staged.isOk()) removeQuietly(tmpPath_);
    return checked;
  }
  if (!staged.isOk()) return staged;
  return installLocked(text);
}

void Store::backupLocked() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return;
  // The new backup is made under a temporary name and renamed over
  // data.json.bak only once it is complete, so a backup that cannot be made
  // (data.json unreadable, or not a file) leaves the previous one in place.
  // A stale temporary name is removed first: after a failed write it may be
  // a second name of data.json's file, and copying into it would truncate
  // data.json itself. If it cannot be removed, no backup is made this time.
  std::filesystem::remove(bakTmpPath_, ec);
  if (ec) return;
  // data.json is only ever replaced by a rename, never changed in place, so
  // a second name for its file keeps exactly the bytes it has now, without
  // copying them. The link shares the file's mode, which an older or
  // hand-made data.json may have wider than owner-only: it is narrowed (on
  // the one file both names share, which the write replaces anyway), and a
  // link that cannot be narrowed is given up for a copy, which is created
  // owner-only. Where links are not supported, copy.
  bool made = false;
  std::filesystem::create_hard_link(path_, bakTmpPath_, ec);
  if (!ec) {
    std::filesystem::permissions(bakTmpPath_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    made = !ec;
    if (!made) removeQuietly(bakTmpPath_);
  }
  if (!made) made = copyFile(path_, bakTmpPath_).isOk();
  if (made) (void)replaceFile(bakTmpPath_, bakPath_);
  // Gone after a rename, except where data.json.bak already was a name of
  // the same file: renaming one name of a file over another does nothing.
  removeQuietly(bakTmpPath_);
}

Status Store::installLocked(const Text& text) {
  if (Status st = replaceFile(tmpPath_, path_); !st.isOk()) {
    removeQuietly(tmpPath_);
    return st;
  }
  cur_ = text;
  ++ver_;
  return {};
}

Result<std::shared_ptr<Store>> openStore(const std::filesystem::path& dataDir) {
  const std::filesystem::path file = dataDir / "data.json";
  std::string text;
  auto read = readFile(file);
  if (read.isOk()) {
    text = std::move(read).value();
  } else if (read.isNotFound()) {
    text = "{}";
  } else {
    return read.status();
  }
  if (Status st = checkDoc(text); !st.isOk()) {
    auto bak = readFile(withSuffix(file, ".bak"));
    if (!bak.isOk()) return st;
    if (Status bst = checkDoc(*bak); !bst.isOk()) return bst;
    text = std::move(bak).value();
  }
  return std::make_shared<Store>(file, makeText(std::move(text)));
}

void handleData(Store& store, Request& req, Response& res) {
  if (req.method == "GET") {
    StoredDoc doc = store.get();
    res.status = 200;
    res.setHeader("X-Local-Ver", std::to_string(doc.ver));
    res.setHeader("X-Doc-Tag", std::move(doc.tag));
    res.setHeader("Content-Type", "application/json; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    res.body.clear();
    res.sharedBody = std::move(doc.text);
    return;
  }
  if (req.method == "PUT") {
    if (req.body.size() > kMaxDocumentBytes) {
      res.plainText(413, "Request Entity Too Large");
      return;
    }
    const std::string base = req.header("X-Doc-Base");
    auto put = store.putFromUI(makeText(std::move(req.body)), base);  // the body is not needed after this
    if (!put.isOk()) {
      res.plainText(400, put.message());
      return;
    }
    res.status = 204;
    res.body.clear();
    res.sharedBody.reset();
    res.setHeader("X-Local-Ver", std::to_string(put->ver));
    res.setHeader("X-Doc-Tag", std::move(put->tag));
    if (put->reload) res.setHeader("X-Reload", "1");
    return;
  }
  res.status = 405;
  res.body.clear();
  res.sharedBody.reset();
}

}  // namespace brovik
