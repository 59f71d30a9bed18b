// The descriptors the test program's "fds" mode opens, in the order of the
// array it hands over (live_child.cpp, kernel_files_test.cpp).
#pragma once

enum fd_slot {
	FD_DATA,        // DIR/data, read-write
	FD_GONE,        // DIR/gone, unlinked
	FD_MEMFD,       // memfd_create("dravik-test")
	FD_PIPE,        // read end of a pipe
	FD_PAIR0,       // a UNIX socket pair
	FD_PAIR1,
	FD_UNIX_LISTEN, // bound to DIR/sock, listening
	FD_UNIX_CLIENT, // connected to it, unbound
	FD_UNIX_SERVER, // the accepted end
	FD_TCP_LISTEN,  // 127.0.0.1, backlog 7, one connection waiting
	FD_TCP_CLIENT,  // connected to it
	FD_TTY,         // the terminal's slave side
	FD_P644,        // DIR/p644 ... : files whose modes and owners the
	FD_P666,        // permission checks are tried on
	FD_P444_OWN,    // owned by 65534
	FD_P660_GRP,    // group 65534
	FD_P600,
	FD_COUNT,
};
