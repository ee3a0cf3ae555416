// Lets Qt's event loop drain the core's main queue: the calling (GUI)
// thread becomes the main queue's thread, and every task queued from any
// thread wakes the loop with one queued call (never more than one pending).
// Install once, on the GUI thread, after the QApplication exists; `remove`
// before it goes.
#pragma once

namespace WNMainQueueBridge {

void install();
void remove();

}  // namespace WNMainQueueBridge
