#pragma once

// The tracer's own signals: those that end it end the guest too, a request to end from outside
// is passed on to the guest, SIGUSR1 and SIGUSR2 print the allocation tree, the rest are ignored.

void install_signal_handlers();
