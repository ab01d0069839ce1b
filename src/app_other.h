// The start without a command word: pair at the prompt when needed, then run the bridge.
#pragma once

// `tray` says a tray switch was given; it is accepted and changes nothing (a tray start is a
// start like any other). Returns the exit status: that of a failed pairing, or 1 when the
// pairing file does not load afterwards; a running bridge does not return.
int runApp(bool tray);
