// The machine's TCP socket inodes from a sock_diag netlink dump: the same set
// as the rows of net/tcp and net/tcp6 with an inode, without the cost of the
// text tables, whose every read formats a line for each socket of the
// kernel's tables, the thousands of TIME_WAIT ones included.
//
// The dump asks for the states in which a socket with a file can have a row
// in those tables: the established, closing and listening ones. TIME_WAIT
// and NEW_SYN_RECV entries are mini-sockets without an inode (their rows
// show 0), and asking for CLOSE makes the kernel add the sockets that are
// only bound, which have no row in the text tables at all; leaving these
// states out keeps the set equal to the tables'.
//
// parseSockDiagDatagram is pure (one datagram's bytes in, inodes out);
// dumpTcpInodes is the thin socket layer around it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvek::platform::linux_reader {

// The TCP states asked for, as a bit mask of 1 << state.
[[nodiscard]] uint32_t sockDiagTcpStates();

enum class DumpProgress { kMore, kDone };

// Appends the inode of every inet_diag message of one received datagram that
// is not 0. kDone when the datagram ends the dump. Fails on an error message
// (the kernel refused the dump: the message names its errno) and on a
// message whose length does not fit the datagram. Messages of other types are
// passed over. The bytes need no particular alignment.
[[nodiscard]] Result<DumpProgress> parseSockDiagDatagram(std::string_view datagram,
                                                         std::vector<uint64_t>& out);

// Runs one dump for IPv4 and one for IPv6 and appends the inodes of both.
// The receive buffer lives for the call only and is not cleared first, so
// only the pages the kernel writes into are ever touched. Fails when the
// netlink socket cannot be made, the kernel refuses a dump or a reply is
// malformed; `out` may then hold part of the set.
[[nodiscard]] Result<void> dumpTcpInodes(std::vector<uint64_t>& out);

}  // namespace orvek::platform::linux_reader
