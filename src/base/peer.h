// Whether the server at the other end of an idle client connection has already gone.
#pragma once

namespace vl {

// Whether the peer of a connected stream socket has already closed it (its end of stream, a
// reset or an error is waiting), looked at without waiting and without taking any byte.
//
// The clients of request-and-answer protocols share one rule built on it: before a new request
// goes out on a connection that lay idle, a connection the server closed meanwhile (an idle
// time-out, a killed backend, a restart) is dropped and dialled again; a request that was sent is
// never sent a second time, whatever became of it. Bytes waiting without an end of stream (a TLS
// session ticket, say) do not count as closed.
bool PeerClosed(int fd);

}  // namespace vl
