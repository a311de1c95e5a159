// Re-entry from the host's callbacks. A host may call back into the library
// from inside a stream callback (a message loop pumped inside a blocking
// read, say). Each handle carries a mark while one of its calls runs: a call
// on the same handle from there is refused, and a destroy from there is put
// off until the running call returns, so nothing is freed under it.
#pragma once

struct CallMark {
    bool inCall = false;
    bool destroyRequested = false;
};

// Sets the mark for one call; leaves it on every way out.
class CallScope {
public:
    explicit CallScope(CallMark& mark) : mark_(mark) { mark_.inCall = true; }
    ~CallScope() { mark_.inCall = false; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CallMark& mark_;
};
