/*
 * Repeats the platform's readSome under one steady-clock deadline, so bytes that trickle in share
 * a single limit instead of restarting it.
 */
#include "tests/raw_connection.h"

namespace brovik::testing {

std::string RawConnection::readUntilClosed(std::chrono::milliseconds limit, bool* closed) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  bool done = false;
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Only 0 means closed; after -1 the loop goes round and the deadline check decides.
    done = readSome(got, left) == 0;
  }
  if (closed) *closed = done;
  return got;
}

bool RawConnection::readUntil(std::string& got, std::string_view text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Text already in `got` counts, so a match there returns true without a read.
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || readSome(got, left) == 0) return false;
  }
  return true;
}

}  // namespace brovik::testing
