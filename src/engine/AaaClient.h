// The broker client of one bind: made by AaaClientFactory_Create for the
// definition's security architecture, it offers one operation, the bind.
#pragma once

#include <cstdint>

#include "AaaBindResponse.h"
#include "Thread_linux.h"

struct AaaClient;
struct QelProfileBody;

// Bits of the bind flags.
enum AaaBindFlag : int32_t {
    AAA_BIND_FLAG_RECONNECT_CAPABLE = 1,  // the client can reconnect
    AAA_BIND_FLAG_RECONNECT = 2,          // reconnection of an earlier connection
};

// How one attempt against one broker server ended; the bind decides from it whether to go on.
enum AaaAttemptOutcome : int32_t {
    AAA_ATTEMPT_DONE = 0,        // the response is complete
    AAA_ATTEMPT_REDIRECTED = 1,  // try redirectAddress / redirectPort
    AAA_ATTEMPT_REFUSED = 2,     // a final answer: no other server is tried
    AAA_ATTEMPT_FAILED = 3,      // this server did not serve: try the next one
};

// Runs the whole bind; null after setting the calling thread's error record.
typedef AaaBindResponse* (*AaaClientBindFunc)(AaaClient* client, const char* login_id, const char* password,
                                              int32_t bind_flags, const QelProfileBody* body,
                                              QelConnProto requested_proto, Thread* thread);

// Owned by the caller, who frees redirectAddress and then the record (both with free()).
struct AaaClient {
    char* redirectAddress;  // the address the last redirect reply named
    int32_t redirectPort;
    AaaClientBindFunc bind;
};

AaaClient* AaaClient_New(AaaClientBindFunc bind);
