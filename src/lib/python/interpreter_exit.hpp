// What the binding does when the interpreter exits.
#pragma once

namespace kelto::py {

// Registered with atexit at import (as the function py_cache's
// o_exit_hook holds): refuses later calls, closes the clients still open
// (bounded: calls in flight are not waited for) and stops the runtime's
// threads while the interpreter is still whole, so no thread takes the
// interpreter lock during finalisation. Later completions are dropped.
void stop_for_exit();

}  // namespace kelto::py
