// The program's entry: the main task that wires the agent together. It creates the
// process-wide queues and the two slow tickers, publishes the shutdown cleanup, runs the
// configuration and the shared start-up, creates the sample queues, registers the features
// and starts the long-running tasks; then it waits for ever, and the process ends through the
// signal handler or a fatal exit.
#pragma once

namespace qx::docpulse {

// The main task's start-up; never returns.
[[noreturn]] void Main();

}  // namespace qx::docpulse
