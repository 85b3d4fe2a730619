// veltra/run_state.hpp: the native shared run state as Python sees it.
//
// `SharedState()` makes a state: a segment (veltra/segment.hpp) and the
// process that serves it, started from the fork server. Its `map` and `lock`
// are handles of the segment: they cross to other processes as descriptors
// (never by a name that another process could open) and map the same
// memory there. The state lives until `shutdown()`, until the process that
// made it ends or execs, or until its serving process dies; from then on
// every access fails.
#pragma once

#include "veltra/core.hpp"

namespace veltra::run_state {

/// Adds `SharedState`, `SharedMap` and `SharedLock` to `module`, with the
/// functions `_attach_shared_state` (rebuilds a handle in the process that
/// receives it) and `_serve_shared_state` (the serving process's life);
/// `state` keeps what they use. Called once per process, by the one module
/// that holds these classes (veltra.pipeline).
void add_types(nb::handle module, ModuleState &state);

}  // namespace veltra::run_state
