/*
 * Discards the callback without registering anything, so it never runs here.
 */
#include "platform/signals.h"

namespace brovik {

void onStopRequest(std::function<void()>) {}

}  // namespace brovik
