// The engine's one kind of network endpoint: a TCP or UDP client socket toward a
// host and port, whose waits are cut into one-second rounds that watch the
// owning worker's stop event.
#pragma once

#include <cstdint>

#include "ClientSocketReader.h"
#include "Thread_linux.h"

struct addrinfo;

enum ClientSocketType : int32_t {
    CLIENT_SOCKET_STREAM = 1,
    CLIENT_SOCKET_DGRAM = 2,
};

struct ClientSocket {
    int32_t socket;          // -1 while there is none
    int32_t type;            // ClientSocketType
    char host[65];           // peer host name or numeric address
    int32_t port;
    char localAddress[64];   // numeric, filled after a connect
    int32_t localPort;       // before the connect: port to bind or -1; after: the port in use
    uint32_t timeout;        // readiness wait length in one-second rounds
    Thread* owner;           // worker whose stop event cancels waits; may be null
};

// Prepares a zeroed record; false (code 255) when the host does not fit its field.
bool ClientSocket_Init(ClientSocket* sock, int32_t type, const char* host, int32_t port, int32_t local_port,
                       uint32_t timeout, Thread* owner);
bool _ClientSocket_Connect(ClientSocket* sock);
// Fuzzing and tests: while set, _ClientSocket_Connect hands the record to this instead of connecting.
void _ClientSocket_SetConnectHook(bool (*hook)(ClientSocket* sock));
bool _ClientSocket_FixSourcePort(ClientSocket* sock, const struct addrinfo* candidate);
bool _ClientSocket_BindWithRetry(ClientSocket* sock, const struct addrinfo* local);
bool _ClientSocket_Select(ClientSocket* sock, const char* operation);
int32_t ClientSocket_Send(ClientSocket* sock, const void* bytes, uint32_t count);
// Read callback of a ClientSocketReader whose context is a ClientSocket.
int32_t ClientSocket_Recv(ClientSocketReader* reader);
bool _ClientSocket_GetName(ClientSocket* sock);
// The owner's close: shut a stream socket down in both directions, then close; -1 after.
void ClientSocket_Close(ClientSocket* sock);
