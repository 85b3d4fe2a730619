// cpp/modules/pipeline/pipeline.hpp: what the rooms of the module veltra.pipeline share.
//
// The module is built from one source file per room:
//
//     module.cpp     the module's set-up; `Stage`, the record of one stage,
//                    and `Pipeline`, the chain of stage worker processes
//     run_state.cpp  the native shared run state that a pipeline's workers
//                    meet in, as Python sees it: `SharedState`, its map
//                    `SharedMap` and its lock `SharedLock`, and the
//                    functions that carry a handle to another process
//     segment.cpp    the memory of the run state (segment.hpp): its layout,
//                    its robust mutexes, the map's two spaces and its reads
//                    without a mutex
//     run_lock.cpp   the run state's lock (run_lock.hpp): a futex word with
//                    its holder's thread id, freed by the kernel when the
//                    holder dies
#pragma once

#include "veltra/core.hpp"

namespace veltra::pipeline {

/// The module's state: what it imported and made at set-up. Filled once at
/// load, read-only afterwards.
struct State : ModuleState {
    // the pipeline (module.cpp)
    PyObject *make_queue = nullptr;   ///< Queue of the fork-server context
    PyObject *make_value = nullptr;   ///< Value of the fork-server context
    PyObject *executor = nullptr;     ///< veltra.executor.Executor
    PyObject *dummy = nullptr;        ///< veltra.bases.Dummy: the answer when no result came
    PyObject *empty = nullptr;        ///< queue.Empty: a queue's get that timed out
    PyObject *print = nullptr;        ///< builtins.print
    PyObject *dumps = nullptr;        ///< the serialisation of the inter-process queues
    PyObject *loads = nullptr;        ///< and its reverse
    PyObject *pickled = nullptr;      ///< _Pickled: an item pickled on its way into the input
    PyObject *int32 = nullptr;        ///< "i": the type code of a signed 32-bit integer
    PyObject *get_wait = nullptr;     ///< 3.0: how long `get` waits for an item
    PyObject *result_wait = nullptr;  ///< 15.0: how long `result` waits for a result
    PyObject *make_pipe = nullptr;    ///< multiprocessing.connection.Pipe: the release of `result`'s waits

    // the shared run state (run_state.cpp)
    PyTypeObject *map_handle = nullptr;    ///< the native type SharedMap derives from: the map's protocol
    PyTypeObject *lock_handle = nullptr;   ///< the native type SharedLock derives from
    PyTypeObject *state_core = nullptr;    ///< the native part of a SharedState, kept in its slot
    PyTypeObject *shared_map = nullptr;    ///< SharedMap
    PyTypeObject *shared_lock = nullptr;   ///< SharedLock
    PyTypeObject *shared_state = nullptr;  ///< SharedState
    PyObject *pickle_dumps = nullptr;      ///< pickle.dumps: the stored values without a fast path
    PyObject *pickle_loads = nullptr;      ///< pickle.loads
    PyObject *protocol = nullptr;          ///< 5: the pickle protocol of the stored values
    PyObject *dup_fd = nullptr;            ///< multiprocessing.reduction.DupFd: a descriptor that crosses
    PyObject *attach = nullptr;            ///< _attach_shared_state
    PyObject *serve = nullptr;             ///< _serve_shared_state
    PyObject *process = nullptr;           ///< Process of the fork-server context
    PyObject *socket = nullptr;            ///< socket.socket
    PyObject *signal = nullptr;            ///< signal.signal
    PyObject *sigint = nullptr;            ///< signal.SIGINT
    PyObject *ignore = nullptr;            ///< signal.SIG_IGN
    PyObject *ready_wait = nullptr;        ///< 60.0: seconds a new state waits for its serving process
    PyObject *end_wait = nullptr;          ///< 10.0: seconds `shutdown` waits for it to end
};

/// Adds `SharedState`, `SharedMap` and `SharedLock` to `module`, with the
/// functions `_attach_shared_state` (rebuilds a handle in the process that
/// receives it) and `_serve_shared_state` (the serving process's life);
/// `state` keeps what they use (run_state.cpp).
void add_run_state(nb::handle module, State &state);

}  // namespace veltra::pipeline
