// Every time-out, size limit and count of the HTTP engine, in one place. The
// server's Options start from these; tests shorten the time-outs.
#pragma once

#include <chrono>
#include <cstddef>

namespace kestrune::http::limits {

using namespace std::chrono_literals;

// Time to read a request's header lines, counted from the first byte (or the accept).
inline constexpr std::chrono::milliseconds kReadHeaderTimeout = 10s;
// Time to read the whole request, body included, counted from the same point.
inline constexpr std::chrono::milliseconds kReadTimeout = 20s;
// Time from the end of the request's header until its reply has been written.
inline constexpr std::chrono::milliseconds kWriteTimeout = 30s;
// Time a kept-alive connection may wait for its next request.
inline constexpr std::chrono::milliseconds kIdleTimeout = 60s;
// Time the requests in progress get to finish after a graceful shutdown began; the
// handlers still running then are cancelled.
inline constexpr std::chrono::milliseconds kShutdownGrace = 10s;

// Request header size limit, request line included.
inline constexpr size_t kHeaderLimit = 1 << 20;
// Longest line of a request head, its line break not counted; far above what browsers
// and senders send, and below the 65,533 bytes the parser can hold of one field.
inline constexpr size_t kHeaderLineLimit = 32 * 1024;
// Buffer each connection may hold for a request head; beyond it a connection draws on
// the server's budget, which all of them share, and is refused 431 when it is spent.
inline constexpr size_t kHeaderAllowance = 8 * 1024;
inline constexpr size_t kHeaderBudget = 32 << 20;
// Bytes of a body read for the handler; above every handler's own limit.
inline constexpr size_t kBodyLimit = 4 << 20;
// Parts of one multipart body; a form with more is refused rather than read.
inline constexpr size_t kMultipartParts = 1000;

// Bytes read from the socket at a time, into a buffer that idle connections do not hold.
inline constexpr size_t kReadChunk = 4096;
// Storage of finished requests that each event loop keeps for the next ones: at most
// this many requests' worth, and of each part (read buffer, reply head) at most this
// much; larger parts go back to the allocator. Not above kHeaderAllowance.
inline constexpr size_t kPooledExchanges = 16;
inline constexpr size_t kExchangeKeep = 8 * 1024;
// Room in each of them for a request head's fields, enough for what browsers send.
inline constexpr size_t kFieldSpace = 2 * 1024;

// Connections taken from the kernel's queue at a time before they go to their loops.
inline constexpr size_t kAcceptBatch = 64;
// Descriptors the kernel's table is sized for at start-up (within the open-file limit):
// far more than a burst of senders and their Divera calls need at once.
inline constexpr size_t kReservedDescriptors = 64 * 1024;

// Threads that run the connections' event loops, one loop each (accepting has a thread
// of its own besides). One per two CPUs within these bounds: parsing and writing is cheap, but one loop
// cannot keep up with loopback clients that send as fast as a CPU can.
inline constexpr size_t kMinIOThreads = 2;
inline constexpr size_t kMaxIOThreads = 8;
inline constexpr size_t kCPUsPerIOThread = 2;
// Handler threads: the pool starts one whenever no idle one can take a request.
inline constexpr size_t kMaxWorkers = 1024;
// Requests whose blocking work waits for a handler thread; beyond them a request is
// answered 503 at once, with Retry-After, rather than queued without limit.
inline constexpr size_t kMaxQueuedWork = 4096;
inline constexpr std::chrono::seconds kBusyRetryAfter = 1s;
// A handler thread idle this long ends.
inline constexpr std::chrono::milliseconds kWorkerIdleTime = 30s;
// Idle handler threads that wait busily for the next request, and for how long,
// before they sleep: under load a request then reaches a thread without a wake-up.
inline constexpr size_t kSpinningWorkers = 2;
inline constexpr std::chrono::microseconds kWorkerSpinTime = 50us;

// The allocator's free memory goes back to the system when the connections, the
// handler threads or the budget's bytes in use fall to a quarter of a peak of at
// least this many.
inline constexpr size_t kTrimAfterConnections = 1024;
inline constexpr size_t kTrimAfterWorkers = 64;
inline constexpr size_t kTrimAfterHeaderBytes = 8 << 20;
// How long after that the trim runs, when the rest of the burst has gone too.
inline constexpr std::chrono::milliseconds kTrimDelay = 1s;

// After a closing reply the server reads and drops what the client still sends for
// this long, so that the client reads the reply instead of a connection reset.
inline constexpr std::chrono::milliseconds kCloseLinger = 1s;
// Keep-alive probes find vanished clients, which also cancels their handlers.
inline constexpr std::chrono::seconds kTCPKeepAlive = 15s;
// Pauses between accept attempts while the process is out of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptRetryMin = 5ms;
inline constexpr std::chrono::milliseconds kAcceptRetryMax = 1s;

}  // namespace kestrune::http::limits
