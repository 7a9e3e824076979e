/*
 * Packs the unsettled uploads into one string and unpacks them again, and makes the random ids
 * that name writes. The string is a JSON line with the lengths, followed by the raw texts without
 * separators. Writer and reader must therefore agree on the order of the texts, and the lengths
 * must add up exactly. Only the id generator keeps state between calls, under a mutex.
 */
#include "sync/pending.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <mutex>
#include <random>

namespace brovik {

std::string encodePending(const std::vector<PendingUpload>& pending) {
  nlohmann::json list = nlohmann::json::array();
  size_t bytes = 0;
  // A local text that is the upload itself is written once.
  auto same = [](const PendingUpload& p) { return p.local == p.upload; };
  for (const PendingUpload& p : pending) {
    // A "local" of -1 means that the upload serves as both. Local "ab" with upload "abc" gives
    // lengths 2 and 3 and the bytes "ababc"; a shared "abc" gives -1 and 3 and just "abc".
    list.push_back({{"writeId", p.writeId},
                    {"ifMatch", p.ifMatch},
                    {"stored", p.stored},
                    {"rev", p.rev},
                    {"local", same(p) ? -1 : static_cast<long long>(p.local->size())},
                    {"upload", p.upload->size()}});
    bytes += (same(p) ? 0 : p.local->size()) + p.upload->size();
  }
  // dump() without an indent puts the list on one line and escapes line breaks inside strings, so
  // the first '\n' always ends the header.
  std::string out = list.dump();
  out.reserve(out.size() + 1 + bytes);
  out += '\n';
  for (const PendingUpload& p : pending) {
    if (!same(p)) out += *p.local;
    out += *p.upload;
  }
  return out;
}

std::optional<std::vector<PendingUpload>> decodePending(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  nlohmann::json list = nlohmann::json::parse(text.substr(0, nl), nullptr, false);
  if (!list.is_array()) return std::nullopt;
  std::string_view rest = text.substr(nl + 1);
  std::vector<PendingUpload> out;
  // at() and get() throw on a missing member or a wrong type; the catch below turns that into
  // "damaged".
  try {
    for (const auto& e : list) {
      PendingUpload p;
      p.writeId = e.at("writeId").get<std::string>();
      p.ifMatch = e.at("ifMatch").get<std::int64_t>();
      p.stored = e.at("stored").get<bool>();
      p.rev = e.at("rev").get<std::int64_t>();
      long long sent = e.at("local").get<long long>();
      size_t local = sent < 0 ? 0 : static_cast<size_t>(sent), upload = e.at("upload").get<size_t>();
      // Subtracting avoids a sum that could wrap around. With 5 bytes left and local 2, upload may
      // be at most 3.
      if (local > rest.size() || upload > rest.size() - local) return std::nullopt;
      p.upload = makeText(std::string(rest.substr(local, upload)));
      // Sharing the Text again lets the next encodePending write it once.
      p.local = sent < 0 ? p.upload : makeText(std::string(rest.substr(0, local)));
      rest.remove_prefix(local + upload);
      out.push_back(std::move(p));
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // Bytes left over mean that lengths and texts disagree, so the whole file is refused.
  if (!rest.empty()) return std::nullopt;
  return out;
}

std::string newWriteId() {
  // random_device is the system's generator on both platforms; the clock is
  // mixed in so that a weak one still gives different ids in one run.
  static std::mutex mu;
  static std::mt19937_64 mix = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(),
                      static_cast<unsigned>(std::chrono::high_resolution_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seq);
  }();
  std::random_device rd;
  std::uint64_t a, b;
  {
    // The engine is shared by all callers and is not thread-safe; `rd` is local and needs no lock.
    std::lock_guard<std::mutex> lock(mu);
    a = mix() ^ (static_cast<std::uint64_t>(rd()) << 32 | rd());
    b = mix() ^ (static_cast<std::uint64_t>(rd()) << 32 | rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    // Takes the highest four bits first: i = 0 shifts by 60, i = 15 by 0.
    out[i] = hex[(a >> (60 - 4 * i)) & 15];
    out[16 + i] = hex[(b >> (60 - 4 * i)) & 15];
  }
  return out;
}

}  // namespace brovik
