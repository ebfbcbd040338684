// Servers on loopback that break HTTP on purpose, for the sender's tests.
//
// RawServer listens on 127.0.0.1 at a port the kernel picks and hands every
// accepted connection, on a thread of its own, to a behaviour that reads and
// writes raw bytes. The canned behaviours below are the faults a heartbeat
// may meet: a reset in the middle of the headers, headers that drip in,
// a 200 followed by a body without end, a header block without end, a TLS
// handshake that never completes, and a proxy that refuses CONNECT or drops
// the connection at once. A behaviour may also pick by connection number.
//
// Every read and wait inside a behaviour is cut into short slices, so the
// destructor (which stops accepting, wakes the behaviours and joins every
// thread) returns promptly even when a behaviour would go on for ever.
// Writes never raise SIGPIPE. A behaviour runs on connection threads,
// possibly several at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_listener.h"

namespace orvek::testing {

class RawServer;

class RawConnection {
 public:
  RawConnection(int fd, size_t index, RawServer& server) : fd_(fd), index_(index), server_(server) {}
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  // 0 for the first connection the server accepted, then 1, 2...
  [[nodiscard]] size_t index() const { return index_; }

  // Reads up to the blank line that ends a request's head and returns the
  // head without it; nullopt when the peer leaves, the server stops or
  // `timeout` passes first.
  std::optional<std::string> readHead(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Reads whatever arrives first (a TLS ClientHello, say); empty on the
  // same conditions as readHead.
  std::string readSome(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Writes all of `data`; false when the peer has gone or the server stops.
  bool write(std::string_view data);
  // Waits for `d`; false at once when the server stops or the peer has gone.
  bool pause(std::chrono::milliseconds d);
  // Waits until the peer leaves or the server stops, reading and dropping
  // anything that arrives.
  void holdOpen();
  // Ends the connection with a TCP reset instead of an orderly close.
  void reset();

 private:
  [[nodiscard]] bool peerGone();

  [[nodiscard]] bool stopping() const;

  int fd_;
  size_t index_;
  RawServer& server_;
  std::string buffered_;
};

class RawServer {
 public:
  using Behaviour = std::function<void(RawConnection&)>;

  explicit RawServer(Behaviour behaviour);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] uint16_t port() const { return listener_.port(); }
  // "http://127.0.0.1:PORT" (or "https://...").
  [[nodiscard]] std::string url(bool https = false) const;
  [[nodiscard]] size_t connections() const { return listener_.connections(); }
  // The request heads that behaviours read with readHead, in arrival order.
  [[nodiscard]] std::vector<std::string> heads() const;

 private:
  friend class RawConnection;

  Behaviour behaviour_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  // Last, so that it starts after and stops before what connections use.
  LoopbackListener listener_;
};

namespace hostile {

// Reads the request, sends the status line and half a header, then resets.
RawServer::Behaviour resetMidHeaders();
// Resets the connection as soon as it is accepted, before reading anything.
RawServer::Behaviour resetAtOnce();
// Reads the request, then sends the status line and headers one byte every
// `every`, never reaching the blank line.
RawServer::Behaviour dripHeaders(std::chrono::milliseconds every);
// Reads the request, answers 200 with chunked framing, and sends chunks
// until the client leaves.
RawServer::Behaviour endlessBody();
// Reads the request, writes `answer` (a whole response or the start of
// one) and holds the connection open, reading and dropping what comes.
RawServer::Behaviour answerAndHold(std::string answer);
// Reads the request, sends a status line and then header lines (or, with
// `oneLine`, a single header line) as fast as the client takes them, never
// ending the block.
RawServer::Behaviour endlessHeaders(bool oneLine);
// Reads the ClientHello, sends the first bytes of a handshake record and
// then nothing more.
RawServer::Behaviour stalledTlsHandshake();
// A proxy: reads the CONNECT request and refuses it with `status`.
RawServer::Behaviour refuseConnect(int status);

}  // namespace hostile

}  // namespace orvek::testing
